<?php
// The pages of the point of sale.

declare(strict_types=1);

namespace KestavionDemo;

const MAX_QUANTITY = 1000;
const MAX_COMMENT_LENGTH = 255;

/** 200 while the database answers a query, 503 otherwise. Starts no session. */
function health_ready(): void
{
    header('Content-Type: text/plain; charset=utf-8');
    try {
        $ok = (int) (query('SELECT 1 AS ok')[0]['ok'] ?? 0) === 1;
    } catch (\mysqli_sql_exception $e) {
        error_log('kestavion-demo: readiness check: ' . $e->getMessage());
        $ok = false;
    }
    http_response_code($ok ? 200 : 503);
    echo $ok ? "ready\n" : "database unavailable\n";
}

function home_page(): void
{
    $today = query('SELECT COUNT(*) AS n, COALESCE(SUM(quantity * unit_price), 0) AS total'
        . ' FROM ospos_sales WHERE sale_time >= CURDATE()')[0];
    render_page(200, 'Home',
        '<p>Welcome, ' . e(current_user()['name']) . '.</p>'
        . '<p>Sales today: ' . e((int) $today['n']) . ', total ' . e(money($today['total'])) . '.</p>'
        . '<ul><li><a href="/sales4">New sale</a></li><li><a href="/sales/manage">All sales</a></li>'
        . '<li><a href="/products2">Items</a></li>'
        . '<li><a href="/receipt">Receipt of the last sale</a></li></ul>');
}

/** @return list<array<string, mixed>> */
function recent_sales(int $limit): array
{
    // $limit is a PHP integer, never request input.
    return query('SELECT s.sale_id, s.sale_time, i.name AS item, s.quantity, s.unit_price,'
        . ' s.quantity * s.unit_price AS total,'
        . " COALESCE(CONCAT(p.first_name, ' ', p.last_name), '') AS customer, s.comment"
        . ' FROM ospos_sales s JOIN ospos_items i ON i.item_id = s.item_id'
        . ' LEFT JOIN ospos_people p ON p.person_id = s.customer_id'
        . ' ORDER BY s.sale_id DESC LIMIT ' . $limit);
}

/** @param list<array<string, mixed>> $sales */
function sales_table(array $sales): string
{
    $rows = array_map(static fn (array $s): array => [
        $s['sale_id'], $s['sale_time'], $s['item'], $s['quantity'],
        money($s['unit_price']), money($s['total']), trim((string) $s['customer']), $s['comment'],
    ], $sales);
    return render_table(['#', 'Time', 'Item', 'Qty', 'Price', 'Total', 'Customer', 'Comment'], $rows, [0, 3, 4, 5]);
}

function options(array $rows, string $idKey, callable $label, bool $withNone): string
{
    $html = $withNone ? '<option value="">(none)</option>' : '';
    foreach ($rows as $row) {
        $html .= '<option value="' . e((int) $row[$idKey]) . '">' . e($label($row)) . '</option>';
    }
    return $html;
}

function sales_page(string $error = '', int $status = 200): void
{
    start_session();
    $notice = '';
    if ($error === '' && is_string($_SESSION['notice'] ?? null)) {
        $notice = '<p class="notice">' . e($_SESSION['notice']) . '</p>';
        unset($_SESSION['notice']);
    }
    $items = query('SELECT item_id, name, unit_price, quantity FROM ospos_items WHERE deleted = 0 ORDER BY name');
    $customers = query('SELECT p.person_id, p.first_name, p.last_name FROM ospos_customers c'
        . ' JOIN ospos_people p ON p.person_id = c.person_id WHERE c.deleted = 0 ORDER BY p.last_name, p.first_name');

    render_page($status, 'Sales', $notice
        . ($error === '' ? '' : '<p class="error">' . e($error) . '</p>')
        . '<form class="card" method="post" action="/sales4">' . csrf_field()
        . '<label>Item <select name="item_id" required>'
        . options($items, 'item_id', static fn ($i) => $i['name'] . ' — ' . money($i['unit_price']) . ' (' . $i['quantity'] . ' in stock)', false)
        . '</select></label>'
        . '<label>Quantity <input name="quantity" type="number" min="1" max="' . MAX_QUANTITY . '" value="1" required></label>'
        . '<label>Customer <select name="customer_id">'
        . options($customers, 'person_id', static fn ($c) => $c['first_name'] . ' ' . $c['last_name'], true)
        . '</select></label>'
        . '<label>Comment <input name="comment" maxlength="' . MAX_COMMENT_LENGTH . '"></label>'
        . '<button type="submit">Add sale</button></form>'
        . '<h2>Recent sales</h2>' . sales_table(recent_sales(20)));
}

function sales_submit(): void
{
    if (!csrf_valid()) {
        sales_page('The form has expired. Please try again.', 400);
        return;
    }
    $itemId = post_int('item_id', 1, PHP_INT_MAX);
    $quantity = post_int('quantity', 1, MAX_QUANTITY);
    $customerText = post_text('customer_id');
    $customerId = $customerText === '' ? null : post_int('customer_id', 1, PHP_INT_MAX);
    $comment = post_text('comment');
    $error = match (true) {
        $itemId === null => 'Please choose an item.',
        $quantity === null => 'The quantity must be a whole number from 1 to ' . MAX_QUANTITY . '.',
        $customerText !== '' && $customerId === null => 'Please choose a customer from the list.',
        strlen($comment) > MAX_COMMENT_LENGTH => 'The comment is too long.',
        default => '',
    };
    if ($error !== '') {
        sales_page($error, 422);
        return;
    }

    $saleId = transaction(function () use ($itemId, $quantity, $customerId, $comment): ?int {
        $item = query('SELECT unit_price FROM ospos_items WHERE item_id = ? AND deleted = 0 FOR UPDATE', [$itemId]);
        if ($item === []) {
            return null;
        }
        if ($customerId !== null
            && query('SELECT 1 FROM ospos_customers WHERE person_id = ? AND deleted = 0', [$customerId]) === []) {
            return null;
        }
        $sale = execute('INSERT INTO ospos_sales (item_id, quantity, unit_price, customer_id, employee_id, comment)'
            . ' VALUES (?, ?, ?, ?, ?, ?)',
            [$itemId, $quantity, $item[0]['unit_price'], $customerId, current_user()['id'], $comment]);
        execute('UPDATE ospos_items SET quantity = quantity - ? WHERE item_id = ?', [$quantity, $itemId]);
        return $sale;
    });
    if ($saleId === null) {
        sales_page('That item or customer does not exist.', 422);
        return;
    }
    $_SESSION['notice'] = 'Sale #' . $saleId . ' added.';
    redirect('/sales4');
}

function sales_manage_page(): void
{
    $sum = query('SELECT COUNT(*) AS n, COALESCE(SUM(quantity * unit_price), 0) AS total FROM ospos_sales')[0];
    render_page(200, 'All sales',
        '<p>' . e((int) $sum['n']) . ' sales, total ' . e(money($sum['total'])) . '. The latest 200 are shown.</p>'
        . sales_table(recent_sales(200)));
}

function products_page(): void
{
    $rows = array_map(static fn (array $i): array => [$i['item_id'], $i['name'], money($i['unit_price']), $i['quantity']],
        query('SELECT item_id, name, unit_price, quantity FROM ospos_items WHERE deleted = 0 ORDER BY name'));
    render_page(200, 'Items', render_table(['#', 'Name', 'Price', 'In stock'], $rows, [0, 2, 3]));
}

function receivings_page(): void
{
    render_page(200, 'Receivings', '<p>Receiving goods is not part of this demonstration store.</p>');
}

function config_page(): void
{
    $config = DbConfig::fromEnvironment();
    $runtime = getenv('KESTAVION_APP_PATH');
    $codeDir = (string) ($GLOBALS['kv_demo_code_dir'] ?? '');
    $source = is_string($runtime) && $runtime !== '' && $codeDir === $runtime ? 'unpacked runtime tree' : 'installed tree';
    render_page(200, 'Store', render_table(['Setting', 'Value'], [
        ['Database', $config->name . ' on ' . $config->host . ':' . $config->port],
        ['Database user', $config->user],
        ['Application code', $source],
        ['PHP', PHP_VERSION],
    ]));
}

/** The receipt of one sale (?sale=ID, else the newest), for an 80 mm till printer. */
function receipt_page(): void
{
    $id = filter_var($_GET['sale'] ?? null, FILTER_VALIDATE_INT, ['options' => ['min_range' => 1]]);
    $sql = 'SELECT s.sale_id, s.sale_time, i.name AS item, s.quantity, s.unit_price,'
        . ' s.quantity * s.unit_price AS total FROM ospos_sales s JOIN ospos_items i ON i.item_id = s.item_id';
    $rows = $id === false || $id === null
        ? query($sql . ' ORDER BY s.sale_id DESC LIMIT 1')
        : query($sql . ' WHERE s.sale_id = ?', [$id]);
    if ($rows === []) {
        render_message(404, 'No receipt', 'There is no such sale yet.');
        return;
    }
    $s = $rows[0];
    render_page(200, 'Receipt', receipt_html(
        'Sale #' . $s['sale_id'] . ' · ' . $s['sale_time'],
        [[(string) $s['item'], (int) $s['quantity'], money($s['unit_price']), money($s['total'])]],
        money($s['total'])));
}

/**
 * The receipt's markup (lines of [item, quantity, price, total]) with its
 * print style sheet and script, and a button that prints it.
 */
function receipt_html(string $heading, array $lines, string $total): string
{
    $rows = '';
    foreach ($lines as [$item, $quantity, $price, $lineTotal]) {
        $rows .= '<tr><td>' . e($item) . '</td><td class="num">' . e($quantity) . ' x ' . e($price)
            . '</td><td class="num">' . e($lineTotal) . '</td></tr>';
    }
    return '<link rel="stylesheet" href="/receipt.css">'
        . '<div class="receipt"><p>' . e($heading) . '</p><table>' . $rows
        . '<tr class="total"><td>TOTAL</td><td></td><td class="num">' . e($total) . '</td></tr></table></div>'
        . '<p class="no-print"><button type="button" id="print">Print receipt</button></p>'
        . '<p id="print-status" role="status"></p>'
        . '<script src="/receipt.js"></script>';
}
