// The splash page in real headless Chromium, with the page's clock under the
// test's control. Usage: node splash.test.mjs SPLASH_HTML STAGE_SCRIPT_TOOL
// Exits 77 (skipped) when Chromium or playwright-core is missing.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [splashPath, scriptTool] = process.argv.slice(2);
if (!splashPath || !scriptTool) {
  console.error('usage: node splash.test.mjs SPLASH_HTML STAGE_SCRIPT_TOOL');
  process.exit(2);
}
const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: no Chromium at ${CHROMIUM}`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('SKIP: playwright-core is not installed');
  process.exit(77);
}

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const SPLASH_URL = pathToFileURL(path.resolve(splashPath)).href;
const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);

const EN = {
  tag: 'Professional Point of Sale',
  retry: 'Retry',
  preparing: 'Preparing the workspace...',
  engine: 'Starting the internal engine...',
  loading_ui: 'Preparing the interface...',
  fail_start: 'Failed to start',
  fail_conn: 'Cannot reach server',
  retrying: 'Retrying...',
  still_working: 'Still working quietly in the background',
  first_run: 'First launch may take a few extra moments',
  opening: 'Opening the app...',
  done: 'Everything is ready',
};

// The script the supervisor would send, built by the program's own code.
function supervisorScript(kind, ...args) {
  return execFileSync(scriptTool, [kind, ...args], { encoding: 'utf8' });
}

// One browser for the run (Playwright gives it a fresh profile folder of its
// own) and a fresh, isolated context per test whose clock starts paused.
let browserPromise = null;
function browser() {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
  return browserPromise;
}
after(async () => {
  if (browserPromise) await (await browserPromise).close();
});

async function openBrowser(t) {
  const context = await (await browser()).newContext({ viewport: { width: 1366, height: 768 } });
  t.after(() => context.close());
  await context.clock.install({ time: T0 });
  await context.clock.pauseAt(T0 + 1000);
  return context;
}

class Splash {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.elapsed = 0;
    this.requests = [];
    page.on('request', (r) => this.requests.push(r.url()));
  }

  static async open(t, query = '?lang=en', context = null) {
    const ctx = context ?? (await openBrowser(t));
    const page = await ctx.newPage();
    const splash = new Splash(ctx, page);
    await page.goto(SPLASH_URL + query);
    return splash;
  }

  // Advances the page clock to `ms` after the page was loaded.
  async at(ms) {
    assert.ok(ms >= this.elapsed, `cannot go back from ${this.elapsed} to ${ms}`);
    await this.context.clock.runFor(ms - this.elapsed);
    this.elapsed = ms;
  }

  async run(script) {
    await this.page.evaluate((s) => {
      (0, eval)(s);
    }, script);
  }

  async state() {
    return this.page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const retry = document.getElementById('kvRetry');
      return {
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        stored: (() => {
          try { return localStorage.getItem('kv_lang'); } catch { return 'unavailable'; }
        })(),
        tag: text('kvTag'),
        retryText: retry.textContent,
        retryShown: getComputedStyle(retry).display !== 'none',
        step: text('kvStep'),
        percent: text('kvPercent'),
        status: text('kvStatus'),
        substatus: text('kvSubstatus'),
        fill: document.getElementById('kvFill').style.transform,
        error: document.body.classList.contains('kv-error'),
        done: document.body.classList.contains('kv-done'),
        waiting: document.getElementById('kvTrack').classList.contains('kv-waiting'),
        detail: text('kvDetail'),
        openLogShown: document.body.classList.contains('kv-error') &&
          getComputedStyle(document.getElementById('kvOpenLog')).display !== 'none',
        copyShown: document.body.classList.contains('kv-error') &&
          getComputedStyle(document.getElementById('kvCopy')).display !== 'none',
      };
    });
  }

  async percent() {
    return Number((await this.state()).percent.replace('%', ''));
  }
}

const LANG_CASES = [
  {
    name: 'fr_CA gives French', query: '?lang=fr_CA', lang: 'fr', dir: 'ltr',
    tag: 'Point de Vente Professionnel', retry: 'Réessayer',
    status: 'Préparation de l’environnement...',
    substatus: 'Le premier lancement peut prendre quelques instants',
  },
  {
    name: 'EN gives English', query: '?lang=EN', lang: 'en', dir: 'ltr',
    tag: EN.tag, retry: EN.retry, status: EN.preparing, substatus: EN.first_run,
  },
  {
    name: 'de gives Arabic', query: '?lang=de', lang: 'ar', dir: 'rtl',
    tag: 'نقطة البيع الاحترافية', retry: 'إعادة المحاولة',
    status: 'نحضّر بيئة التشغيل...', substatus: 'أول تشغيل قد يحتاج لحظات إضافية',
  },
  {
    name: 'the first lang parameter counts, matched in any case', query: '?x=1&LANG=en%2DUS&lang=fr',
    lang: 'en', dir: 'ltr', tag: EN.tag, retry: EN.retry, status: EN.preparing, substatus: EN.first_run,
  },
  {
    name: 'no parameter and nothing stored gives Arabic', query: '', lang: 'ar', dir: 'rtl',
    tag: 'نقطة البيع الاحترافية', retry: 'إعادة المحاولة',
    status: 'نحضّر بيئة التشغيل...', substatus: 'أول تشغيل قد يحتاج لحظات إضافية',
  },
  {
    name: 'no parameter and a stored fr gives French', query: '', stored: 'fr', lang: 'fr', dir: 'ltr',
    tag: 'Point de Vente Professionnel', retry: 'Réessayer',
    status: 'Préparation de l’environnement...',
    substatus: 'Le premier lancement peut prendre quelques instants',
  },
];

for (const c of LANG_CASES) {
  test(`language: ${c.name}`, async (t) => {
    const context = await openBrowser(t);
    if (c.stored) {
      // What an earlier start stored, there before the page's script runs.
      // (Stored by another page of the test instead, it reached a new page's
      // renderer only some time later: under load the new page read nothing.)
      await context.addInitScript((lang) => window.localStorage.setItem('kv_lang', lang), c.stored);
    }
    const splash = await Splash.open(t, c.query, context);
    await splash.at(20);
    // The first-run hint comes only with the program's word.
    assert.equal((await splash.state()).substatus, '');
    await splash.run(supervisorScript('attempt', 'true', '1'));
    await splash.at(50);
    const s = await splash.state();
    assert.deepEqual(
      { lang: s.lang, dir: s.dir, stored: s.stored, tag: s.tag, retry: s.retryText, status: s.status,
        step: s.step, substatus: s.substatus },
      { lang: c.lang, dir: c.dir, stored: c.lang, tag: c.tag, retry: c.retry, status: c.status,
        step: c.status, substatus: c.substatus },
    );
    assert.equal(s.retryShown, false);
  });
}

test('the page loads nothing but itself and starts at 8%', async (t) => {
  const splash = await Splash.open(t, '?lang=ar');
  const s0 = await splash.state();
  assert.equal(s0.percent, '8%');
  assert.equal(s0.fill, 'scaleX(0.08)');
  await splash.at(3000);
  assert.deepEqual(splash.requests, [SPLASH_URL + '?lang=ar']);
  const title = await splash.page.title();
  assert.equal(title, 'Kestavion');
  const label = await splash.page.getAttribute('.kv-logo svg', 'aria-label');
  assert.equal(label, 'Kestavion');
});

// Sent after the timed stages (target 0.54 at 1.9 s); checked 4 s later.
const STAGE_CASES = [
  // Timed stages stay below the first real stage (46%); each stage lifts
  // the bar to it, and the bar creeps at most to just below the next one.
  { stage: 'db_ready', text: 'Data is ready', min: 47, max: 52 },
  { stage: 'php_starting', text: 'Starting engine...', min: 63, max: 69 },
  // A standby's stage in place of PHP's start.
  { stage: 'looking_for_main', text: 'Looking for the main till on the network...', min: 63, max: 69 },
  { stage: 'verifying', text: 'Checking connection readiness...', min: 77, max: 83 },
  { stage: 'php_ready', text: 'Engine ready', min: 88, max: 92 },
  // A standby's last stage: it starts no PHP of its own.
  { stage: 'main_found', text: 'Main till found', min: 88, max: 92 },
];

for (const c of STAGE_CASES) {
  test(`stage ${c.stage} shows its text and moves the bar`, async (t) => {
    const splash = await Splash.open(t);
    await splash.at(2000);
    await splash.run(supervisorScript('stage', c.stage));
    await splash.at(2200);
    const s = await splash.state();
    assert.equal(s.status, c.text);
    assert.equal(s.step, c.text);
    assert.equal(s.waiting, true);
    await splash.at(6200);
    const p = await splash.percent();
    assert.ok(p >= c.min && p <= c.max, `${c.stage}: ${p}% not in ${c.min}..${c.max}`);
  });
}

test('an unknown stage changes nothing', async (t) => {
  const context = await openBrowser(t);
  const plain = await Splash.open(t, '?lang=en', context);
  const poked = await Splash.open(t, '?lang=en', context);
  // Both pages share the context clock and therefore one timeline.
  const tick = async (ms) => {
    await plain.at(ms);
    poked.elapsed = ms;
  };
  for (const page of [plain, poked]) await page.run(supervisorScript('attempt', 'true', '1'));
  await tick(2000);
  for (const name of ['bogus', 'toString', '__proto__', '', 'DB_READY']) {
    await poked.run(supervisorScript('stage', name));
  }
  await tick(2300);
  assert.deepEqual(await poked.state(), await plain.state());
  // The idle hint still comes 6.5 s after the last real stage (1.9 s).
  await tick(8300);
  assert.equal((await poked.state()).substatus, EN.first_run);
  await tick(8600);
  assert.deepEqual(await poked.state(), await plain.state());
  assert.equal((await poked.state()).substatus, EN.still_working);
});

test('after php_ready without a target the bar stays at or below 92%', async (t) => {
  const splash = await Splash.open(t);
  await splash.at(2000);
  await splash.run(supervisorScript('stage', 'php_ready'));
  let highest = 0;
  for (let ms = 2100; ms <= 30000; ms += 300) {
    await splash.at(ms);
    highest = Math.max(highest, await splash.percent());
  }
  assert.equal(highest, 92);
  const s = await splash.state();
  assert.equal(s.percent, '92%');
  const scale = Number(/scaleX\(([\d.]+)\)/.exec(s.fill)[1]);
  assert.ok(scale <= 0.92, `fill ${scale}`);
  assert.equal(s.status, 'Engine ready');
  // 45 s after load the secondary line reassures; the status line keeps the
  // last real stage.
  await splash.at(44900);
  assert.notEqual((await splash.state()).substatus, '');
  await splash.at(45200);
  const late = await splash.state();
  assert.deepEqual({ status: late.status, substatus: late.substatus }, { status: 'Engine ready', substatus: EN.still_working });
});

// The program may ask for the reassurance sooner (its tests do, so as not
// to wait 45 s); a value that is not a positive number leaves the 45 s.
// (The idle hint, the same words, comes only 6.5 s after the last stage.)
for (const c of [
  { query: '?lang=en&still_working_ms=3000', sooner: true },
  { query: '?lang=en&still_working_ms=0', sooner: false },
  { query: '?lang=en&still_working_ms=3e3', sooner: false },
  { query: '?lang=en&still_working_ms=-3000', sooner: false },
]) {
  test(`the still-working line with ${c.query}`, async (t) => {
    const splash = await Splash.open(t, c.query);
    await splash.run(supervisorScript('stage', 'php_ready'));
    await splash.at(2900);
    assert.notEqual((await splash.state()).substatus, EN.still_working);
    await splash.at(3100);
    assert.equal((await splash.state()).substatus === EN.still_working, c.sooner);
  });
}

test('an early error stays: no timed stage, idle hint or 45-second message replaces it', async (t) => {
  const splash = await Splash.open(t);
  const message = 'MariaDB failed: port 3306 busy';
  await splash.at(500);
  await splash.run(supervisorScript('error', message));
  await splash.at(700);
  const shown = await splash.state();
  assert.deepEqual(
    { status: shown.status, step: shown.step, substatus: shown.substatus, error: shown.error, retryShown: shown.retryShown },
    { status: EN.fail_start, step: EN.fail_start, substatus: message, error: true, retryShown: true },
  );
  for (const ms of [1300, 8600, 30000, 50700]) {
    await splash.at(ms);
    const s = await splash.state();
    assert.deepEqual(
      { status: s.status, substatus: s.substatus, error: s.error, retryShown: s.retryShown, percent: s.percent },
      { status: EN.fail_start, substatus: message, error: true, retryShown: true, percent: shown.percent },
      `at ${ms} ms`,
    );
  }
});

const ERROR_TEXT_CASES = [
  { name: 'apostrophe, double quote and backslash', msg: 'can\'t open "C:\\Kestavion\\tmp\\n" \\\' \\"', shown: null },
  { name: 'line breaks and a script end tag', msg: ' first\nsecond\r\nthird\u2028fourth\u2029</script>\n', shown: null },
  { name: 'Arabic text', msg: 'تعذّر تشغيل "MariaDB"', shown: null },
  { name: 'an empty message', msg: '', shown: EN.fail_conn },
];

for (const c of ERROR_TEXT_CASES) {
  test(`an error with ${c.name} reaches the page unchanged`, async (t) => {
    const splash = await Splash.open(t);
    await splash.at(2500);
    await splash.run(supervisorScript('error', c.msg));
    await splash.at(2700);
    const s = await splash.state();
    assert.equal(s.substatus, c.shown ?? c.msg);
    assert.equal(s.status, EN.fail_start);
  });
}

test('retry without a target only resets the look', async (t) => {
  const splash = await Splash.open(t);
  await splash.at(2500);
  await splash.run(supervisorScript('error', 'boom'));
  await splash.at(2700);
  await splash.page.click('#kvRetry');
  await splash.at(2900);
  let s = await splash.state();
  assert.deepEqual(
    { status: s.status, substatus: s.substatus, error: s.error, retryShown: s.retryShown, done: s.done },
    { status: EN.retrying, substatus: 'boom', error: false, retryShown: false, done: false },
  );
  await splash.at(8000);
  s = await splash.state();
  const p = Number(s.percent.replace('%', ''));
  // No real stage has come: the bar stays below the first one.
  assert.ok(p <= 46, `${p}% after retry`);
  assert.equal(s.done, false);
  assert.equal(splash.page.url(), SPLASH_URL + '?lang=en');
  assert.deepEqual(splash.requests, [SPLASH_URL + '?lang=en']);
});

test('ready opens the address after the done look', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-splash-target-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const targetFile = path.join(dir, 'app.html');
  fs.writeFileSync(targetFile, '<!DOCTYPE html><title>the app</title><p>app</p>');
  const address = pathToFileURL(targetFile).href + "?from=splash&q=it's";
  const splash = await Splash.open(t);
  await splash.at(2500);
  await splash.run(supervisorScript('ready', address));
  await splash.at(2640);
  let s = await splash.state();
  assert.equal(s.status, EN.opening);
  assert.equal(s.done, false);
  await splash.at(2690);
  s = await splash.state();
  assert.deepEqual({ percent: s.percent, done: s.done, waiting: s.waiting }, { percent: '100%', done: true, waiting: false });
  await Promise.all([splash.page.waitForURL((u) => u.pathname.endsWith('/app.html')), splash.at(3000)]);
  assert.equal(splash.page.url(), new URL(address).href);
  assert.equal(await splash.page.title(), 'the app');
});

test('supervisor scripts that arrive before the page script do nothing', async (t) => {
  const context = await openBrowser(t);
  const early = [supervisorScript('stage', 'php_ready'), supervisorScript('error', 'too early')];
  await context.addInitScript((scripts) => {
    window.__kvEarly = scripts.map((s) => {
      try {
        (0, eval)(s);
        return 'ran';
      } catch (e) {
        return String(e);
      }
    });
  }, early);
  const splash = await Splash.open(t, '?lang=en', context);
  await splash.at(200);
  const s = await splash.state();
  assert.deepEqual(await splash.page.evaluate(() => window.__kvEarly), ['ran', 'ran']);
  assert.deepEqual(
    { status: s.status, substatus: s.substatus, error: s.error, retryShown: s.retryShown },
    { status: EN.preparing, substatus: '', error: false, retryShown: false },
  );
  await splash.at(10000);
  assert.ok((await splash.percent()) < 70);
});

const FAILURE_CASES = [
  {
    lang: 'en', kind: 'php_missing', log: true, retry: false, status: EN.fail_start,
    cause: 'The web engine (PHP) is missing from the installation folder. Reinstall Kestavion, then close this window and open Kestavion again.',
    message: 'PHP binary missing at /srv/kv/php/php — reinstall the application.',
  },
  {
    lang: 'ar', kind: 'database_failed', log: true, retry: true, status: 'تعذّر بدء التشغيل',
    cause: 'لم تبدأ قاعدة البيانات. أغلق البرامج التي قد تستخدمها أو أعد تشغيل الجهاز، ثم اضغط إعادة المحاولة. السجل يذكر التفاصيل.',
    message: 'MariaDB failed to start after 5 attempts',
  },
  {
    lang: 'fr', kind: 'install_not_writable', log: false, retry: true, status: 'Échec du démarrage',
    cause: 'Kestavion ne peut pas écrire dans son dossier d’installation. Relancez l’installateur en tant qu’administrateur (ou donnez à cet utilisateur le droit d’écriture), puis appuyez sur Réessayer.\nLe journal du serveur n’a pas pu être écrit.',
    message: 'Cannot write to installation folder (/srv/kv/tmp): Permission denied.',
  },
  {
    lang: 'en', kind: 'install_not_prepared', log: false, retry: false, status: EN.fail_start,
    cause: 'Kestavion could not prepare this user’s installation folder. Close this window and open Kestavion again; if it happens again, reinstall Kestavion. The details below give the cause.\nThe Server log could not be written.',
    message: 'Kestavion cannot prepare this user\'s installation: cannot use /home/kv/.local/share/shop: Not a directory',
  },
  {
    lang: 'fr', kind: 'fenced', log: true, retry: false, status: 'Échec du démarrage',
    cause: 'Une autre caisse a pris la place de caisse principale : celle-ci ne prend plus de ventes. Pour la réutiliser, faites-en la caisse de secours de la nouvelle caisse principale : lancez --pair-standby sur la nouvelle caisse principale, puis --join avec ce fichier ici. Le détail ci-dessous nomme la caisse.',
    message: 'The till at 192.168.1.21 has taken over as the main till (generation 2).',
  },
  {
    lang: 'en', kind: 'standby_needs_lan', log: true, retry: false, status: EN.fail_start,
    cause: 'This till is a standby: it shows the main till’s application over the shop’s network, and its network access is off. Turn network access on, then open Kestavion again.',
    message: 'This till is a standby: it shows the main till\'s application over the shop\'s network, and LAN exposure is off.',
  },
];

for (const c of FAILURE_CASES) {
  test(`failure ${c.kind} in ${c.lang}: cause and what to do, the program's text apart, and it stays`, async (t) => {
    const splash = await Splash.open(t, `?lang=${c.lang}`);
    await splash.run(supervisorScript('attempt', 'false', '1'));
    await splash.at(300);
    await splash.run(supervisorScript('failure', c.kind, c.message, ...(c.log ? ['log'] : [])));
    await splash.at(600);
    const first = await splash.state();
    const expected = {
      status: c.status, substatus: c.cause, detail: c.message, error: true, retryShown: c.retry,
      openLogShown: c.log, copyShown: true,
    };
    const pick = (s) => ({
      status: s.status, substatus: s.substatus, detail: s.detail, error: s.error, retryShown: s.retryShown,
      openLogShown: s.openLogShown, copyShown: s.copyShown,
    });
    assert.deepEqual(pick(first), expected);
    // The program's own text keeps its own direction inside an Arabic page.
    assert.equal(await splash.page.getAttribute('#kvDetail', 'dir'), 'auto');
    // Timed stages, idle hints and the 45-second message leave it alone,
    // and the bar stays where it stopped.
    for (const ms of [2500, 9000, 46000, 50600]) {
      await splash.at(ms);
      const s = await splash.state();
      assert.deepEqual(pick(s), expected, `at ${ms} ms`);
      assert.equal(s.percent, first.percent, `bar moved at ${ms} ms`);
    }
  });
}

// The splash window's channel, as the program offers it.
async function withChannel(t, answer = true) {
  const context = await openBrowser(t);
  await context.addInitScript((reply) => {
    window.__posted = [];
    window.webkit = { messageHandlers: { kv_splash: { postMessage: (m) => {
      window.__posted.push(m);
      return Promise.resolve(m === 'retry' ? reply : null);
    } } } };
  }, answer);
  return context;
}

test('retry asks the program, and the next attempt starts the page over', async (t) => {
  const context = await withChannel(t);
  const splash = await Splash.open(t, '?lang=en', context);
  await splash.run(supervisorScript('attempt', 'true', '1'));
  await splash.run(supervisorScript('stage', 'db_ready'));
  await splash.at(500);
  await splash.run(supervisorScript('failure', 'php_failed', 'PHP failed to start after 5 attempts', 'log'));
  await splash.at(900);
  const posted = await splash.page.evaluate(() => window.__posted.slice());
  assert.ok(posted.some((m) => m.startsWith('shown:Failed to start | The web engine (PHP) did not start.')), posted.join('\n'));
  await splash.page.click('#kvRetry');
  await splash.at(1100);
  assert.ok((await splash.page.evaluate(() => window.__posted)).includes('retry'));
  let s = await splash.state();
  assert.deepEqual({ status: s.status, error: s.error, retryShown: s.retryShown }, { status: EN.retrying, error: false, retryShown: false });
  // The program's new attempt: no first run now, the bar from the start.
  await splash.run(supervisorScript('attempt', 'false', '2'));
  await splash.at(1300);
  s = await splash.state();
  assert.equal(s.substatus, '');
  assert.ok((await splash.percent()) < 20, s.percent);
  // Told again (a reloaded page, or the replay), the same attempt changes nothing.
  await splash.run(supervisorScript('stage', 'php_starting'));
  await splash.at(1600);
  await splash.run(supervisorScript('attempt', 'false', '2'));
  await splash.at(1900);
  assert.equal((await splash.state()).status, 'Starting engine...');
});

test('a retry the program refuses brings the error back', async (t) => {
  const context = await withChannel(t, false);
  const splash = await Splash.open(t, '?lang=en', context);
  await splash.run(supervisorScript('failure', 'not_ready', 'The application did not answer at http://127.0.0.1:1', 'log'));
  await splash.at(300);
  await splash.page.click('#kvRetry');
  await splash.at(700);
  const s = await splash.state();
  assert.deepEqual({ status: s.status, error: s.error, retryShown: s.retryShown }, { status: EN.fail_start, error: true, retryShown: true });
});

test('open log asks the program; copy details copies the error, stage and log lines', async (t) => {
  const context = await withChannel(t);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const splash = await Splash.open(t, '?lang=en', context);
  await splash.run(supervisorScript('failure', 'database_failed', 'MariaDB failed to start after 5 attempts', 'log'));
  await splash.at(300);
  await splash.page.click('#kvOpenLog');
  await splash.page.click('#kvCopy');
  await splash.at(600);
  assert.ok((await splash.page.evaluate(() => window.__posted)).includes('open_log'));
  const copied = await splash.page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /Error: MariaDB failed to start after 5 attempts\n/);
  assert.match(copied, /Last stage reached: db_ready\n/);
  assert.match(copied, /\[1\] FATAL: MariaDB failed to start after 5 attempts/);
  assert.equal((await splash.state()).error, true);
});

test('without a word from the program the bar stays below the first real stage', async (t) => {
  const splash = await Splash.open(t);
  let highest = 0;
  for (let ms = 500; ms <= 60000; ms += 2500) {
    await splash.at(ms);
    highest = Math.max(highest, await splash.percent());
  }
  assert.ok(highest <= 46, `${highest}%`);
});
