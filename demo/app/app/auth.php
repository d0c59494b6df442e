<?php
// Sessions, form tokens and signing in. There is no built-in account: while
// no employee exists, the sign-in page offers to create the first one, and
// only to a browser on this computer.

declare(strict_types=1);

namespace KestavionDemo;

const USERNAME_PATTERN = '/^[A-Za-z0-9._-]{3,32}$/';
const MIN_PASSWORD_LENGTH = 8;

function start_session(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        return;
    }
    session_name('kv_demo_session');
    session_start([
        'cookie_httponly' => true,
        'cookie_samesite' => 'Lax',
        'use_strict_mode' => true,
        'use_only_cookies' => true,
    ]);
}

/** @return array{id: int, name: string}|null */
function current_user(): ?array
{
    if (session_status() !== PHP_SESSION_ACTIVE) {
        return null;
    }
    $user = $_SESSION['user'] ?? null;
    return is_array($user) ? $user : null;
}

function csrf_token(): string
{
    start_session();
    if (!is_string($_SESSION['csrf'] ?? null)) {
        $_SESSION['csrf'] = bin2hex(random_bytes(32));
    }
    return $_SESSION['csrf'];
}

function csrf_field(): string
{
    return '<input type="hidden" name="csrf" value="' . e(csrf_token()) . '">';
}

function csrf_valid(): bool
{
    start_session();
    $sent = $_POST['csrf'] ?? null;
    $kept = $_SESSION['csrf'] ?? null;
    return is_string($sent) && is_string($kept) && hash_equals($kept, $sent);
}

function employee_count(): int
{
    return (int) (query('SELECT COUNT(*) AS n FROM ospos_employees WHERE deleted = 0')[0]['n'] ?? 0);
}

function login_page(): void
{
    start_session();
    if (current_user() !== null) {
        redirect('/home', 302);
        return;
    }
    show_login_form(200, '');
}

function show_login_form(int $status, string $error): void
{
    $message = $error === '' ? '' : '<p class="error">' . e($error) . '</p>';
    if (employee_count() > 0) {
        render_page($status, 'Sign in', $message
            . '<form class="card" method="post" action="/login">' . csrf_field()
            . '<input type="hidden" name="action" value="login">'
            . '<label>User name <input name="username" autocomplete="username" required></label>'
            . '<label>Password <input name="password" type="password" autocomplete="current-password" required></label>'
            . '<button type="submit">Sign in</button></form>');
        return;
    }
    if (!is_loopback_client()) {
        render_page($status, 'Sign in', '<p>No account exists yet. Open this page on the server computer to create the first one.</p>');
        return;
    }
    render_page($status, 'Create the first account', $message
        . '<p>No account exists yet. The account created here can sign in to the point of sale.</p>'
        . '<form class="card" method="post" action="/login">' . csrf_field()
        . '<input type="hidden" name="action" value="setup">'
        . '<label>First name <input name="first_name" required maxlength="255"></label>'
        . '<label>Last name <input name="last_name" maxlength="255"></label>'
        . '<label>User name <input name="username" autocomplete="username" required pattern="[A-Za-z0-9._\-]{3,32}"></label>'
        . '<label>Password <input name="password" type="password" autocomplete="new-password" required minlength="' . MIN_PASSWORD_LENGTH . '"></label>'
        . '<label>Repeat password <input name="password2" type="password" autocomplete="new-password" required></label>'
        . '<button type="submit">Create account</button></form>');
}

function login_submit(): void
{
    if (!csrf_valid()) {
        show_login_form(400, 'The form has expired. Please try again.');
        return;
    }
    if (post_text('action') === 'setup') {
        create_first_account();
        return;
    }

    $username = post_text('username');
    $password = (string) ($_POST['password'] ?? '');
    $rows = query(
        'SELECT e.person_id, e.password_hash, p.first_name FROM ospos_employees e'
        . ' JOIN ospos_people p ON p.person_id = e.person_id WHERE e.username = ? AND e.deleted = 0',
        [$username]
    );
    // Verify against a throw-away hash for unknown names too, so that the
    // answer takes the same time either way.
    $hash = $rows[0]['password_hash'] ?? password_hash(random_bytes(16), PASSWORD_DEFAULT);
    if (!password_verify($password, (string) $hash) || $rows === []) {
        show_login_form(401, 'Wrong user name or password.');
        return;
    }
    sign_in((int) $rows[0]['person_id'], (string) $rows[0]['first_name']);
}

function create_first_account(): void
{
    if (!is_loopback_client()) {
        show_login_form(403, 'The first account can only be created on the server computer.');
        return;
    }
    $first = post_text('first_name');
    $last = post_text('last_name');
    $username = post_text('username');
    $password = (string) ($_POST['password'] ?? '');
    $error = match (true) {
        $first === '' || strlen($first) > 255 || strlen($last) > 255 => 'Please enter a name (at most 255 characters).',
        preg_match(USERNAME_PATTERN, $username) !== 1 => 'The user name needs 3 to 32 letters, digits, dots, dashes or underscores.',
        strlen($password) < MIN_PASSWORD_LENGTH => 'The password needs at least ' . MIN_PASSWORD_LENGTH . ' characters.',
        !hash_equals($password, (string) ($_POST['password2'] ?? '')) => 'The two passwords differ.',
        default => '',
    };
    if ($error !== '') {
        show_login_form(422, $error);
        return;
    }
    $hash = password_hash($password, PASSWORD_DEFAULT);
    $id = transaction(function () use ($first, $last, $username, $hash): ?int {
        // Lock the table so that two set-ups at once cannot both succeed.
        if ((int) query('SELECT COUNT(*) AS n FROM ospos_employees FOR UPDATE')[0]['n'] > 0) {
            return null;
        }
        $person = execute('INSERT INTO ospos_people (first_name, last_name) VALUES (?, ?)', [$first, $last]);
        execute('INSERT INTO ospos_employees (person_id, username, password_hash) VALUES (?, ?, ?)',
            [$person, $username, $hash]);
        return $person;
    });
    if ($id === null) {
        show_login_form(409, 'An account exists already. Please sign in.');
        return;
    }
    sign_in($id, $first);
}

function sign_in(int $personId, string $name): void
{
    session_regenerate_id(true);
    $_SESSION['user'] = ['id' => $personId, 'name' => $name];
    $_SESSION['csrf'] = bin2hex(random_bytes(32));
    redirect('/home');
}

function logout_submit(): void
{
    if (csrf_valid()) {
        $_SESSION = [];
        session_destroy();
    }
    redirect('/login');
}
