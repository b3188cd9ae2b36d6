// The desk's TSL UMD section in Chromium against the real program: the
// destinations table and the address table edit the record, a destination
// the program refuses is named, and discarding restores the tables.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startProgram, text, waitText } from './lib.mjs';

describe('TSL section of the desk', () => {
    let program;
    let browser;
    let page;

    before(async () => {
        [program, browser] = await Promise.all([startProgram(), launchBrowser()]);
        await program.post('/api/save', { input_first: 2, input_last: 5 });
        page = await openPage(browser, program.url);
        await page.click('#config-section > summary');
    });

    after(async () => {
        if (browser) await browser.close();
        if (program) await program.stop();
    });

    test('is off by default, with no destinations and a row per camera of the range', async () => {
        assert.equal(await page.isChecked('#cfg-tsl_enabled'), false);
        assert.equal(await page.locator('#tsl-destinations tbody tr').count(), 0);
        const cameras = await page.$$eval('#tsl-addresses tbody tr td:first-child', (tds) =>
            tds.map((td) => td.textContent)
        );
        assert.deepEqual(cameras, ['Camera 2', 'Camera 3', 'Camera 4', 'Camera 5']);
        assert.equal(await page.getAttribute('[aria-label="Camera 2: display address"]', 'placeholder'), '2');
    });

    test('destinations and addresses typed on the desk are saved into the record', async () => {
        await page.check('#cfg-tsl_enabled');
        await page.selectOption('#cfg-tsl_names', 'short');
        for (const [ip, port, protocol, transport, screen] of [
            ['127.0.0.1', '9100', '3.1', 'tcp', null],
            ['127.0.0.1', '9101', '5.0', 'udp', '4'],
            ['127.0.0.1', '9102', '5.0', 'tcp', null],
        ]) {
            await page.click('#tsl-add');
            const n = await page.locator('#tsl-destinations tbody tr').count();
            await page.fill(`[aria-label="Destination ${n}: address"]`, ip);
            await page.fill(`[aria-label="Destination ${n}: port"]`, port);
            await page.selectOption(`[aria-label="Destination ${n}: protocol"]`, protocol);
            await page.selectOption(`[aria-label="Destination ${n}: transport"]`, transport);
            if (screen) await page.fill(`[aria-label="Destination ${n}: screen (TSL 5.0)"]`, screen);
        }
        // 3.1 has no screens.
        assert.equal(await page.isDisabled('[aria-label="Destination 1: screen (TSL 5.0)"]'), true);
        await page.click('[aria-label="Remove destination 3"]');
        await page.fill('[aria-label="Camera 2: display address"]', '0');
        await page.fill('[aria-label="Camera 4: display address"]', '4'); // its own: no entry
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved');

        const cfg = (await program.get('/api/config')).config;
        assert.equal(cfg.tsl_enabled, true);
        assert.equal(cfg.tsl_names, 'short');
        assert.deepEqual(cfg.tsl_destinations, [
            { ip: '127.0.0.1', port: 9100, protocol: '3.1', transport: 'tcp', screen: 0 },
            { ip: '127.0.0.1', port: 9101, protocol: '5.0', transport: 'udp', screen: 4 },
        ]);
        assert.deepEqual(cfg.tsl_addresses, { 2: 0 });
        // The tables show the record as saved.
        assert.equal(await page.locator('#tsl-destinations tbody tr').count(), 2);
        assert.equal(await page.inputValue('[aria-label="Camera 2: display address"]'), '0');
    });

    test('a destination that is no IPv4 address is refused by name and nothing is saved', async () => {
        await page.fill('[aria-label="Destination 2: address"]', 'tally.local');
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Not saved: tsl_destinations: destination 2:');
        page.errors = page.errors.filter((e) => !e.includes('status of 400 (Bad Request)'));
        assert.match(await text(page, '#cfg-tsl_destinations-error'), /is not an IPv4 address/);
        assert.equal((await program.get('/api/config')).config.tsl_destinations[1].ip, '127.0.0.1');
        await page.click('#btn-revert');
        await waitText(page, '#config-result', 'Changes discarded');
        assert.equal(await page.inputValue('[aria-label="Destination 2: address"]'), '127.0.0.1');
    });

    test('no console errors', () => {
        assert.deepEqual(page.errors, []);
    });
});
