<?php
// The database connection, configured by the supervisor's environment:
// MYSQL_HOST_NAME, MYSQL_PORT, MYSQL_USERNAME, MYSQL_PASSWORD, MYSQL_DB_NAME.

declare(strict_types=1);

namespace KestavionDemo;

final class DbConfig
{
    public function __construct(
        public readonly string $host,
        public readonly int $port,
        public readonly string $user,
        public readonly string $password,
        public readonly string $name,
    ) {
    }

    public static function fromEnvironment(): self
    {
        $text = static function (string $name, string $fallback): string {
            $value = getenv($name);
            return is_string($value) && $value !== '' ? $value : $fallback;
        };
        $port = filter_var($text('MYSQL_PORT', '3306'), FILTER_VALIDATE_INT,
            ['options' => ['min_range' => 1, 'max_range' => 65535]]);
        $password = getenv('MYSQL_PASSWORD');
        return new self(
            $text('MYSQL_HOST_NAME', '127.0.0.1'),
            is_int($port) ? $port : 3306,
            $text('MYSQL_USERNAME', 'root'),
            is_string($password) ? $password : '',
            $text('MYSQL_DB_NAME', 'ospos'),
        );
    }
}

/** One connection per request, opened on first use. Throws mysqli_sql_exception. */
function db(): \mysqli
{
    static $connection = null;
    if ($connection === null) {
        $connection = connect(DbConfig::fromEnvironment());
    }
    return $connection;
}

function connect(DbConfig $config): \mysqli
{
    mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
    $link = mysqli_init();
    if ($link === false) {
        throw new \mysqli_sql_exception('mysqli_init failed');
    }
    $link->options(MYSQLI_OPT_CONNECT_TIMEOUT, 2);
    $link->options(MYSQLI_OPT_READ_TIMEOUT, 10);
    $link->real_connect($config->host, $config->user, $config->password, $config->name, $config->port);
    $link->set_charset('utf8mb4');
    return $link;
}

/**
 * Runs one prepared statement and returns its rows (or [] for statements
 * without a result set). Every value reaches the server as a bound parameter.
 *
 * @param list<string|int|float|null> $params
 * @return list<array<string, mixed>>
 */
function query(string $sql, array $params = []): array
{
    $statement = db()->prepare($sql);
    try {
        $statement->execute($params === [] ? null : $params);
        $result = $statement->get_result();
        return $result === false ? [] : $result->fetch_all(MYSQLI_ASSOC);
    } finally {
        $statement->close();
    }
}

/** Runs one prepared statement that changes rows; returns the new row's id. */
function execute(string $sql, array $params = []): int
{
    $statement = db()->prepare($sql);
    try {
        $statement->execute($params === [] ? null : $params);
        return (int) $statement->insert_id;
    } finally {
        $statement->close();
    }
}

/** Runs $work inside a transaction; rolls back when it throws. */
function transaction(callable $work): mixed
{
    $link = db();
    $link->begin_transaction();
    try {
        $result = $work();
        $link->commit();
        return $result;
    } catch (\Throwable $e) {
        $link->rollback();
        throw $e;
    }
}
