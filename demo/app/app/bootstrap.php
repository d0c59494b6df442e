<?php
// Entry of the application code: the routing table and the dispatcher.

declare(strict_types=1);

namespace KestavionDemo;

require_once __DIR__ . '/http.php';
require_once __DIR__ . '/database.php';
require_once __DIR__ . '/auth.php';
require_once __DIR__ . '/pages.php';

/** @return array<string, array<string, callable>> path => method => handler */
function routes(): array
{
    return [
        '/health/ready'       => ['GET' => health_ready(...)],
        '/'                   => ['GET' => fn () => redirect('/home', 302)],
        '/login'              => ['GET' => login_page(...), 'POST' => login_submit(...)],
        '/logout'             => ['POST' => logout_submit(...)],
        '/home'               => ['GET' => signed_in(home_page(...))],
        '/sales4'             => ['GET' => signed_in(sales_page(...)), 'POST' => signed_in(sales_submit(...))],
        '/sales/manage'       => ['GET' => signed_in(sales_manage_page(...))],
        '/products2'          => ['GET' => signed_in(products_page(...))],
        '/receivings4'        => ['GET' => signed_in(receivings_page(...))],
        '/receivings4/manage' => ['GET' => signed_in(receivings_page(...))],
        '/config'             => ['GET' => signed_in(config_page(...))],
        '/receipt'            => ['GET' => signed_in(receipt_page(...))],
    ];
}

function run(string $codeDir): void
{
    security_headers();
    $method = strtoupper((string) ($_SERVER['REQUEST_METHOD'] ?? 'GET'));
    if ($method === 'HEAD') {
        $method = 'GET';
    }
    $path = request_path((string) ($_SERVER['REQUEST_URI'] ?? '/'));
    $table = routes();

    if (!isset($table[$path])) {
        render_message(404, 'Not found', 'There is no page at this address.');
        return;
    }
    if (!isset($table[$path][$method])) {
        header('Allow: ' . implode(', ', array_keys($table[$path])));
        render_message(405, 'Method not allowed', 'This page does not accept that request.');
        return;
    }

    $GLOBALS['kv_demo_code_dir'] = $codeDir;
    try {
        ($table[$path][$method])();
    } catch (\mysqli_sql_exception $e) {
        error_log('kestavion-demo: database error: ' . $e->getMessage());
        render_message(503, 'Database unavailable', 'The database is not available right now. Please try again shortly.');
    }
}

/** Wraps a handler so that it runs only for a signed-in user. */
function signed_in(callable $handler): callable
{
    return function () use ($handler): void {
        start_session();
        if (current_user() === null) {
            redirect('/login', 302);
            return;
        }
        $handler();
    };
}
