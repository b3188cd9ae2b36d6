// The desk's Phones section against the real program on 127.0.0.1: phone
// tally turned on in the form, a phone paired (link and QR code), listed,
// opened and revoked.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { accessibilityFaults, freeTcpPort, launchBrowser, openPage, screenshot, startProgram, until } from './lib.mjs';

describe('desk: pairing phones', () => {
    let program;
    let browser;

    before(async () => {
        [program, browser] = await Promise.all([startProgram(), launchBrowser()]);
    });
    after(async () => {
        if (browser) await browser.close();
        if (program) await program.stop();
    });

    test('turn phone tally on, pair a phone, see it listed and revoke it', async () => {
        const page = await openPage(browser, program.url);
        const port = await freeTcpPort();
        await page.click('#config-section > summary');
        await page.check('#cfg-phone_enabled');
        await page.fill('#cfg-phone_ip', '0.0.0.0');
        await page.fill('#cfg-phone_port', String(port));
        await page.click('#btn-save');
        // Every address at once would defeat the Host check: refused by name.
        await until(async () => /phone_ip|Phone address/.test(await page.textContent('#config-result')), 'the refusal of 0.0.0.0');
        await page.fill('#cfg-phone_ip', '127.0.0.1');
        await page.click('#btn-save');
        await until(async () => /Saved|saved/.test(await page.textContent('#config-result')), 'the save');
        await until(async () => /127\.0\.0\.1:\d+/.test(await page.textContent('#phones-note')), 'the phone address in the section');

        await page.fill('#phone-cam', '2');
        await page.click('#btn-phone-pair');
        await until(() => page.isVisible('#phone-link'), 'the link and QR code');
        const url = await page.textContent('#phone-url');
        assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${port}/p/[A-Za-z0-9_-]{22}/$`));
        assert.ok((await page.getAttribute('#phone-qr', 'src')).startsWith('data:image/svg+xml'));
        assert.ok(await page.evaluate(() => document.getElementById('phone-qr').naturalWidth > 0), 'the QR code draws');
        await until(async () => /CAM 2/.test(await page.textContent('#phones-table')), 'the paired phone listed');
        await page.locator('#phones-panel').scrollIntoViewIfNeeded();
        await screenshot(page, 'desk-phones');
        assert.deepEqual(await accessibilityFaults(page), []);

        // The link opens the phone page; revoking takes it away.
        const phone = await openPage(browser, url, { width: 390, height: 844 });
        await until(async () => (await phone.textContent('#cam-number')) === '2', 'the phone page');
        await until(async () => /connected now/.test(await page.textContent('#phones-table')), 'the phone seen');
        await page.click('#phones-table button');
        await until(async () => (await phone.textContent('#state')) === 'unpaired', 'the phone unpaired');
        await until(async () => !/CAM 2/.test(await page.textContent('#phones-table')), 'the list emptied');
        // The one refused save is the only request that failed.
        assert.deepEqual(page.errors.filter((e) => !e.includes('status of 400')), []);
    });
});
