<?php
// An independent bundle producer and reader for the tests, written against
// PHP's own tar (PharData) and OpenSSL bindings.
//   php php_bundle_tool.php seal WORKDIR OUT     (key hex in KVPK_KEY_HEX)
//   php php_bundle_tool.php open BUNDLE WORKDIR  (prints "name<TAB>contents" lines)
$key = hex2bin(getenv('KVPK_KEY_HEX'));
if ($key === false || strlen($key) !== 32) { fwrite(STDERR, "bad key\n"); exit(2); }
[$_, $mode, $a, $b] = $argv;
if ($mode === 'seal') {
    $tarPath = $a . '/payload.tar';
    $tar = new PharData($tarPath);
    $tar->addEmptyDir('app');
    $tar->addFromString('app/index.php', "<?php echo 'from php';");
    $tar->addFromString('app/Config/App.php', '<?php // config');
    $tar->addFromString('vendor/codeigniter4/framework/system/bootstrap.php', '<?php // ci4');
    unset($tar);
    $iv = random_bytes(12);
    $tag = '';
    $ct = openssl_encrypt(file_get_contents($tarPath), 'aes-256-gcm', $key, OPENSSL_RAW_DATA, $iv, $tag, '', 16);
    if ($ct === false) { fwrite(STDERR, "encrypt failed\n"); exit(1); }
    file_put_contents($b, "KVPK\x01\0\0\0" . $iv . $ct . $tag);
    exit(0);
}
if ($mode === 'open') {
    $data = file_get_contents($a);
    if (substr($data, 0, 5) !== "KVPK\x01") { fwrite(STDERR, "bad header\n"); exit(1); }
    $iv = substr($data, 8, 12);
    $tag = substr($data, -16);
    $ct = substr($data, 20, strlen($data) - 36);
    $plain = openssl_decrypt($ct, 'aes-256-gcm', $key, OPENSSL_RAW_DATA, $iv, $tag);
    if ($plain === false) { fwrite(STDERR, "authentication failed\n"); exit(1); }
    $tarPath = $b . '/opened.tar';
    file_put_contents($tarPath, $plain);
    $lines = [];
    foreach (new RecursiveIteratorIterator(new PharData($tarPath)) as $file) {
        $name = substr($file->getPathname(), strlen('phar://' . $tarPath) + 1);
        $lines[] = $name . "\t" . file_get_contents($file->getPathname());
    }
    sort($lines);
    echo implode("\n", $lines), "\n";
    exit(0);
}
exit(2);
