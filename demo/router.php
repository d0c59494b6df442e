<?php
// Router for PHP's built-in web server. It lies in the Install root; the
// document root (-t) is the installed app/public folder.
//
// Plain files of the document root (style sheets, images) are served as they
// are; every other request, including any other .php file, goes through the
// front controller, so only index.php is ever executed.

declare(strict_types=1);

$docRoot = realpath((string) ($_SERVER['DOCUMENT_ROOT'] ?? ''));
if ($docRoot === false || $docRoot === '') {
    $docRoot = realpath(__DIR__ . '/app/public');
}
if ($docRoot === false) {
    http_response_code(500);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Document root not found.\n";
    return true;
}

$path = parse_url((string) ($_SERVER['REQUEST_URI'] ?? '/'), PHP_URL_PATH);
$path = is_string($path) ? rawurldecode($path) : '/';

if ($path !== '/' && !str_contains($path, "\0")) {
    $file = realpath($docRoot . $path);
    $inside = $file !== false && str_starts_with($file, $docRoot . DIRECTORY_SEPARATOR);
    $hidden = preg_match('#(^|/)\.#', $path) === 1;
    if ($inside && !$hidden && is_file($file) && strtolower(pathinfo($file, PATHINFO_EXTENSION)) !== 'php') {
        return false; // the built-in server sends the file itself
    }
}

require $docRoot . '/index.php';
return true;
