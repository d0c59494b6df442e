<?php
// Front controller. The application code normally lies in the installed tree
// (app/app beside this folder); when the code was unpacked elsewhere, the
// supervisor names that folder in KESTAVION_APP_PATH.

declare(strict_types=1);

$codeDir = dirname(__DIR__) . '/app';
$runtime = getenv('KESTAVION_APP_PATH');
if (is_string($runtime) && $runtime !== '') {
    if (is_file($runtime . '/bootstrap.php')) {
        $codeDir = $runtime;
    } else {
        error_log('kestavion-demo: KESTAVION_APP_PATH has no bootstrap.php; using the installed code');
    }
}

if (!is_file($codeDir . '/bootstrap.php')) {
    http_response_code(500);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Application code not found.\n";
    return;
}

require $codeDir . '/bootstrap.php';
\KestavionDemo\run($codeDir);
