<?php
// Small HTTP helpers: request path, escaping, headers, redirects, page frame.

declare(strict_types=1);

namespace KestavionDemo;

/** The decoded path of a request URI, without a trailing slash (except "/"). */
function request_path(string $uri): string
{
    $path = parse_url($uri, PHP_URL_PATH);
    $path = is_string($path) ? rawurldecode($path) : '/';
    if ($path === '' || $path[0] !== '/') {
        $path = '/' . $path;
    }
    $trimmed = rtrim($path, '/');
    return $trimmed === '' ? '/' : $trimmed;
}

/** Escapes text for HTML element content and attribute values. */
function e(string|int|float|null $text): string
{
    return htmlspecialchars((string) $text, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}

function security_headers(): void
{
    header("Content-Security-Policy: default-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    header('X-Content-Type-Options: nosniff');
    header('Referrer-Policy: same-origin');
    header('Cache-Control: no-store');
}

function redirect(string $location, int $status = 303): void
{
    http_response_code($status);
    header('Location: ' . $location);
}

function is_loopback_client(): bool
{
    $addr = (string) ($_SERVER['REMOTE_ADDR'] ?? '');
    return $addr === '::1' || str_starts_with($addr, '127.') || str_starts_with($addr, '::ffff:127.');
}

/** A POST field as trimmed text; arrays, missing fields and text that is not UTF-8 give "". */
function post_text(string $name): string
{
    $value = $_POST[$name] ?? '';
    if (!is_string($value) || preg_match('//u', $value) !== 1) {
        return '';
    }
    return trim($value);
}

/** A POST field as a whole number within [min, max], or null. */
function post_int(string $name, int $min, int $max): ?int
{
    $value = filter_var(post_text($name), FILTER_VALIDATE_INT, ['options' => ['min_range' => $min, 'max_range' => $max]]);
    return is_int($value) ? $value : null;
}

function money(string|float|int $amount): string
{
    return number_format((float) $amount, 2, '.', ',');
}

/** Sends a whole page; $body is HTML built with e(). */
function render_page(int $status, string $title, string $body): void
{
    http_response_code($status);
    header('Content-Type: text/html; charset=utf-8');
    $user = current_user();
    $nav = '';
    if ($user !== null) {
        $nav = '<a href="/home">Home</a><a href="/sales4">Sales</a><a href="/sales/manage">Sales list</a>'
            . '<a href="/products2">Items</a><a href="/receivings4">Receivings</a><a href="/config">Store</a>'
            . '<form method="post" action="/logout">' . csrf_field()
            . '<button type="submit">Sign out ' . e($user['name']) . '</button></form>';
    }
    echo '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        . '<meta name="viewport" content="width=device-width, initial-scale=1">'
        . '<title>' . e($title) . ' · Kestavion POS</title>'
        . '<link rel="stylesheet" href="/style.css"></head><body>'
        . '<header><strong>Kestavion POS</strong>' . $nav . '</header>'
        . '<main><h1>' . e($title) . '</h1>' . $body . '</main></body></html>';
}

function render_message(int $status, string $title, string $text): void
{
    render_page($status, $title, '<p>' . e($text) . '</p>');
}

/** A table with escaped cells; $numeric lists the column indexes to right-align. */
function render_table(array $headings, array $rows, array $numeric = []): string
{
    $html = '<table><thead><tr>';
    foreach ($headings as $i => $heading) {
        $html .= '<th' . (in_array($i, $numeric, true) ? ' class="num"' : '') . '>' . e($heading) . '</th>';
    }
    $html .= '</tr></thead><tbody>';
    foreach ($rows as $row) {
        $html .= '<tr>';
        foreach (array_values($row) as $i => $cell) {
            $html .= '<td' . (in_array($i, $numeric, true) ? ' class="num"' : '') . '>' . e($cell) . '</td>';
        }
        $html .= '</tr>';
    }
    return $html . '</tbody></table>';
}
