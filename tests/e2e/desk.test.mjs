// The control desk in Chromium against the real program, a simulated
// switcher and two simulated Hollyland units. The tests run in order and
// share one program run: each picks up the state the previous one left.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
    Switcher,
    Unit,
    freeTcpPort,
    freeUdpPort,
    launchBrowser,
    openPage,
    screenshot,
    startProgram,
    text,
    until,
    waitText,
} from './lib.mjs';

describe('control desk', () => {
    let program;
    let switcher;
    let browser;
    let page;
    let videohubPort;
    const units = [];

    const logText = () => text(page, '#log');
    const waitLog = (needle, timeoutMs = 6000) =>
        until(async () => (await logText()).includes(needle), async () => `log line "${needle}"`, timeoutMs);
    const connectUnits = async () => {
        units.splice(0).forEach((u) => u.close());
        for (let i = 0; i < 2; i++) units.push(await new Unit(videohubPort).connect());
    };

    before(async () => {
        [program, switcher, browser] = await Promise.all([startProgram(), new Switcher().listen(), launchBrowser()]);
        // An extra key the form does not know: saving from the page must keep it.
        await program.post('/api/save', { input_last: 8, operator_note: 'Studio B' });
        page = await openPage(browser, program.url, { width: 1920, height: 1080 });
    });

    after(async () => {
        units.forEach((u) => u.close());
        if (browser) await browser.close();
        if (switcher) switcher.close();
        if (program) await program.stop();
    });

    test('shows the version, the held configuration and a camera grid of its range', async () => {
        await waitText(page, '#version', '8.10.9');
        // The configuration is folded away until the operator opens it.
        assert.equal(await page.isVisible('#cfg-atem_ip'), false);
        await page.click('#config-section > summary');
        assert.equal(await page.inputValue('#cfg-input_last'), '8');
        assert.equal(await page.inputValue('#cfg-atem_ip'), '192.168.0.41');
        assert.equal(await page.locator('#cam-grid .cam').count(), 8);
        // Every configuration key has a labelled control.
        const keys = await page.$$eval('[data-key]', (els) =>
            els.map((el) => [el.dataset.key, !!document.querySelector(`label[for="${el.id}"]`)])
        );
        assert.equal(keys.length, 36);
        assert.deepEqual(
            keys.filter(([, labelled]) => !labelled),
            [],
            'every field has a label'
        );
        // Address fields offer the machine's addresses.
        const ips = await page.$$eval('#ips option', (os) => os.map((o) => o.value));
        assert.equal(ips[0], '127.0.0.1');
    });

    test('starts the bridge from the form with loopback addresses', async () => {
        videohubPort = await freeTcpPort();
        await page.fill('#cfg-atem_ip', '127.0.0.1');
        await page.fill('#cfg-atem_port', String(switcher.port));
        await page.fill('#cfg-atem_local_ip', '127.0.0.1');
        await page.fill('#cfg-hollyland_bind_ip', '127.0.0.1');
        await page.fill('#cfg-videohub_port', String(videohubPort));
        await page.fill('#cfg-udp_control_bind_ip', '127.0.0.1');
        await page.fill('#cfg-udp_control_port', String(await freeUdpPort()));
        await page.check('#cfg-send_preview');
        await page.click('#btn-start');
        await waitText(page, '#bridge-result', 'Bridge started');
        await waitText(page, '#st-running', 'Running');

        const { config } = await program.get('/api/config');
        assert.equal(config.atem_ip, '127.0.0.1');
        assert.equal(config.videohub_port, videohubPort);
        assert.equal(config.send_preview, true);
        assert.equal(config.input_last, 8, 'untouched fields keep their held values');
        assert.equal(config.operator_note, 'Studio B', 'extra keys survive a start from the form');

        await switcher.connected();
        await waitText(page, '#st-atem', 'Connected');
        await connectUnits();
        await waitText(page, '#st-units', '2 connected');
    });

    test('a switcher cut shows on the tiles, in the log and at the units', async () => {
        switcher.cut(0, 3, 4);
        await waitText(page, '#red-value', 'CAM 3');
        await waitText(page, '#green-value', 'CAM 4');
        await waitLog('M/E 1: Red → 3 | Green → 4');
        for (const unit of units) await unit.sees(3, 4);
        assert.match(await page.getAttribute('#tile-red', 'class'), /\blive\b/);
        // Levels differ by colour and by text.
        const cutLine = page.locator('#log li', { hasText: 'M/E 1: Red → 3' }).last();
        assert.equal(await cutLine.getAttribute('class'), 'level-info');
        assert.equal(await cutLine.locator('.lv').textContent(), 'INFO');
        const okLine = page.locator('#log li', { hasText: 'Bridge started' }).last();
        assert.equal(await okLine.locator('.lv').textContent(), 'OK');
        const colours = await page.$$eval('#log li.level-info .lv, #log li.level-success .lv', (els) =>
            new Set(els.map((el) => getComputedStyle(el).color)).size
        );
        assert.equal(colours, 2, 'info and success lines have different colours');
        await waitText(page, '#stats-body', 'CAM 3');
        await page.evaluate(() => window.scrollTo(0, 0));
        await screenshot(page, 'desk-switcher-cut');
    });

    test('manual tally from the grid and the keyboard reaches the units', async () => {
        await page.click('[aria-label="Camera 5 red"]');
        for (const unit of units) await unit.sees(5, 0);
        await waitText(page, '#red-value', 'CAM 5');
        await waitText(page, '#st-mode', 'Manual');
        await waitLog('Manual red → camera 5');
        assert.equal(await page.getAttribute('[aria-label="Camera 5 red"]', 'aria-pressed'), 'true');

        await page.keyboard.press('Digit2');
        for (const unit of units) await unit.sees(2, 0);
        await page.keyboard.press('Shift+Digit6');
        for (const unit of units) await unit.sees(2, 6);
        await waitText(page, '#green-value', 'CAM 6');
        await screenshot(page, 'desk-manual');

        // Digits typed into a form field are text, not tally commands.
        const before = units[0].routings.length;
        await page.fill('#cfg-input_offset', '');
        await page.type('#cfg-input_offset', '7');
        await page.fill('#cfg-input_offset', '0');
        await page.click('#btn-revert');
        await page.click('#btn-auto');
        for (const unit of units) await unit.sees(3, 4);
        assert.ok(
            !units[0].routings.slice(before).some((r) => r.pgm === 7),
            'typing in a field sent no tally'
        );
        await waitText(page, '#st-mode', 'Automatic');
    });

    test('flash shows while it runs and ends by itself', async () => {
        const before = units[0].routings.length;
        await page.click('#btn-flash-red');
        await waitText(page, '#st-flash', 'Flashing', 3000);
        assert.match(await page.getAttribute('#tile-red', 'class'), /\bflashing\b/);
        assert.equal(await text(page, '#red-value'), 'CAM 3', 'the flashed camera, whatever the phase');
        await screenshot(page, 'desk-flash');
        await waitText(page, '#st-flash', 'Off', 8000);
        await waitLog('Red tally flash finished: camera 3');
        const during = units[0].routings.slice(before).map((r) => r.pgm);
        assert.ok(during.includes(0) && during.includes(3), `units saw the blinking: ${during}`);
        await units[0].sees(3, 4);
        assert.doesNotMatch(await page.getAttribute('#tile-red', 'class'), /\bflashing\b/);
    });

    test('the M/E choice switches the tally to another M/E', async () => {
        await page.selectOption('#me-select', '1');
        await waitText(page, '#st-me', 'M/E 2');
        await waitLog('M/E 1 → M/E 2 via dropdown');
        await units[0].sees(0, 0);
        switcher.cut(1, 6, 2);
        await waitText(page, '#red-value', 'CAM 6');
        await units[0].sees(6, 2);
        assert.equal((await program.get('/api/config')).config.me_index, 1);
        assert.equal(await page.inputValue('#cfg-me_index'), '1', 'the form follows the M/E');
        await page.$eval('#me-select', (el) => el.blur());
        await page.keyboard.press('KeyM'); // on to M/E 3 without the mouse
        await waitText(page, '#st-me', 'M/E 3');
        await units[0].sees(0, 0);
        // Back on M/E 2 its tally shows at once, without waiting for a cut.
        await page.selectOption('#me-select', '1');
        await waitLog('M/E 2: Red → 6 | Green → 2');
        await units[0].sees(6, 2);
        await waitText(page, '#red-value', 'CAM 6');
        await page.selectOption('#me-select', '0');
        await waitText(page, '#st-me', 'M/E 1');
        switcher.cut(0, 3, 4);
        await units[0].sees(3, 4);
    });

    test('saving keeps extra keys and says what the program normalised', async () => {
        // The last camera never lies below the first: raised, and the page says so.
        await page.fill('#cfg-input_first', '10');
        await page.fill('#cfg-input_last', '5');
        await page.click('#btn-save');
        await waitText(
            page,
            '#config-result',
            'Saved – the running bridge took the new settings. Last camera raised to 10, the first camera.'
        );
        assert.equal(await page.inputValue('#cfg-input_last'), '10');
        await waitText(page, '#st-running', 'Running');

        const greetings = switcher.handshakes;
        await page.fill('#cfg-input_first', '0');
        await page.fill('#cfg-input_last', '10');
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved – the running bridge took');
        assert.equal(
            await text(page, '#config-result'),
            'Saved – the running bridge took the new settings. First camera raised to 1, the lowest camera number.'
        );
        assert.equal(await page.inputValue('#cfg-input_first'), '1', 'input_first 0 is shown as 1');
        const { config } = await program.get('/api/config');
        assert.equal(config.input_last, 10);
        assert.equal(config.operator_note, 'Studio B');
        assert.equal(config.atem_ip, '127.0.0.1');
        // A camera range is the core's own setting: no service restarts, the
        // units and the switcher link stay as they are.
        await waitLog('Applying changes: no service restarted');
        await until(async () => (await page.locator('#cam-grid .cam').count()) === 10, 'a grid of 10 cameras');
        await waitText(page, '#st-running', 'Running');
        assert.equal(switcher.handshakes, greetings, 'the switcher link was not restarted');
    });

    test('a value the program refuses is marked at its field and nothing is saved', async () => {
        await page.fill('#cfg-atem_ip', '127.0.0.1.5');
        await page.click('#btn-save');
        // Named by its label, as the page's own checks do, with the program's reason.
        await waitText(page, '#config-result', 'Not saved: Switcher address: "127.0.0.1.5" is not an IPv4 address');
        // Chromium reports the refusal's HTTP 400 on the console: expected here.
        page.errors = page.errors.filter((e) => !e.includes('status of 400 (Bad Request)'));
        const box = page.locator('.field:has(#cfg-atem_ip)');
        assert.match((await box.getAttribute('class')) || '', /\binvalid\b/);
        assert.equal(await page.getAttribute('#cfg-atem_ip', 'aria-invalid'), 'true');
        assert.match(await text(page, '#cfg-atem_ip-error'), /is not an IPv4 address/);
        assert.equal((await program.get('/api/config')).config.atem_ip, '127.0.0.1');
        await waitText(page, '#st-running', 'Running');
        await page.click('#btn-revert');
        await waitText(page, '#config-result', 'Changes discarded');
        assert.equal(await page.inputValue('#cfg-atem_ip'), '127.0.0.1');
        assert.equal(await page.locator('.field.invalid').count(), 0);
    });

    test('the report button shows where the report was saved', async () => {
        await until(async () => (await page.locator('#stats-body tr').count()) >= 2, 'statistics rows');
        await waitText(page, '#stats-body', 'CAM 3');
        await page.click('#btn-save-report');
        await waitText(page, '#report-result', /Report saved: .*KELVARO_Statistik_.*\.pdf/);
        const saved = (await text(page, '#report-result')).replace('Report saved: ', '');
        assert.ok(fs.existsSync(saved), `${saved} exists`);
        assert.ok(saved.startsWith(path.join(program.home, 'Downloads')));
        await screenshot(page, 'desk-report');

        await page.click('#btn-reset-stats');
        await waitText(page, '#report-result', 'Statistics reset');
        await waitLog('Red tally statistics reset');
    });

    test('the log keeps its place while the operator reads older lines', async () => {
        for (let i = 0; i < 30; i++) await program.post('/api/manual/red', { cam: 1 + (i % 8) });
        await waitLog('Manual red → camera 6');
        await page.$eval('#log', (el) => (el.scrollTop = 0));
        const first = await page.$eval('#log', (el) => el.firstElementChild.textContent);
        const count = await page.locator('#log li').count();
        for (let i = 0; i < 5; i++) await program.post('/api/manual/green', { cam: 2 });
        await until(async () => (await page.locator('#log li').count()) > count, 'new log lines');
        assert.equal(await page.$eval('#log', (el) => el.scrollTop), 0, 'the view did not move');
        assert.equal(await page.$eval('#log', (el) => el.firstElementChild.textContent), first);
        assert.equal(await page.isVisible('#btn-jump'), true);
        await page.click('#btn-jump');
        const atEnd = await page.$eval('#log', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 8);
        assert.ok(atEnd, 'jumped to the newest line');
        assert.match(await page.$eval('#log', (el) => el.lastElementChild.textContent), /Manual green → camera 2/);
        await program.post('/api/manual/auto');
    });

    test('no console errors while the program ran', () => {
        assert.deepEqual(page.errors, []);
    });

    test('pings are hidden in the log until the operator asks for them', async () => {
        const before = await page.locator('#log li.ping').count();
        for (const unit of units) unit.ping();
        await until(async () => (await page.locator('#log li.ping').count()) >= before + 2, 'two ping lines');
        assert.equal(await page.isChecked('#show-pings'), false);
        assert.equal(await page.locator('#log li.ping:visible').count(), 0, 'no ping line shows');
        assert.ok(await page.locator('#log li:visible').count() > 0, 'the other lines still show');
        await page.check('#show-pings');
        assert.ok((await page.locator('#log li.ping:visible').count()) >= 2);
        assert.match(await text(page, '#log li.ping:visible >> nth=-1'), /Hollyland PING → ACK/);
        // The program marks the ping lines by kind, after the entry's three keys, and no other line.
        const { logs } = await program.get('/api/logs');
        const pings = logs.filter((e) => e.kind !== undefined);
        assert.ok(pings.length >= 2);
        for (const e of pings) assert.deepEqual(Object.keys(e), ['time', 'message', 'level', 'kind']);
        assert.deepEqual(new Set(pings.map((e) => `${e.kind} ${e.message}`)), new Set(['ping Hollyland PING → ACK']));
        // Levels can be hidden as well; the filter outlives a reload.
        await page.uncheck('#log-filter [data-show="success"]');
        assert.equal(await page.locator('#log li.level-success:visible').count(), 0);
        await page.reload();
        await waitText(page, '#version', '8.10.9');
        assert.equal(await page.isChecked('#show-pings'), true);
        assert.equal(await page.isChecked('#log-filter [data-show="success"]'), false);
        await page.check('#log-filter [data-show="success"]');
        await page.uncheck('#show-pings');
        assert.equal(await page.locator('#log li.ping:visible').count(), 0);
    });

    test('quitting marks the tally as not live', async () => {
        switcher.cut(0, 3, 4);
        await waitText(page, '#red-value', 'CAM 3');
        assert.match(await page.getAttribute('#tile-red', 'class'), /\blive\b/);
        await page.click('#btn-quit');
        const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
        assert.deepEqual(exit, { code: 0, signal: null });
        await page.waitForSelector('#stale-banner', { state: 'visible', timeout: 8000 });
        assert.match(await text(page, '#stale-banner'), /^Connection to Lumivex lost since \d\d:\d\d:\d\d – /);
        const tile = await page.getAttribute('#tile-red', 'class');
        assert.match(tile, /\bstale\b/);
        assert.doesNotMatch(tile, /\blive\b/);
        assert.equal(await text(page, '#red-note'), 'NOT LIVE');
        await screenshot(page, 'desk-lost-connection');
    });
});
