// What an operator must be able to read at the desk's three usual sizes
// (desk screen, laptop, phone), with a busy show on a stand-in server: nine
// named cameras with airtime, two units, the switcher lost (banner) and a
// saved report (result line). Every airtime row is in view, no camera name
// is cut, the units' columns all fit, the address fields show a whole
// address, and axe-core finds nothing serious.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeLumivex } from './fake-lumivex.mjs';
import {
    accessibilityFaults,
    launchBrowser,
    layoutFaults,
    openPage,
    screenshot,
    screenshotDir,
    sizeName,
    until,
} from './lib.mjs';

const SIZES = [
    { width: 1920, height: 1080 },
    { width: 1280, height: 800 },
    { width: 390, height: 844 },
];

// Names as a switcher gives them, the longest using all 20 characters it has.
const NAMES = ['Wide', 'Close-up Guitar Left', 'Drums', 'Stage Left', 'Stage Right', 'Audience', 'Piano', 'Host', 'Jib'];

describe('layouts at desk, laptop and phone size', () => {
    let fake;
    let browser;

    before(async () => {
        [fake, browser] = await Promise.all([new FakeLumivex().start(), launchBrowser()]);
        const now = Date.now() / 1000;
        fake.config.input_last = 9;
        fake.config.atem_ip = '192.168.100.200'; // the widest an address gets
        fake.config.hollyland_bind_ip = '192.168.100.201';
        fake.stats = Object.fromEntries(
            NAMES.map((_, i) => [
                i + 1,
                { count: i + 1, total: 60 * (i + 1), last: 30, current: 0, total_live: 60 * (i + 1), active: i === 8 },
            ])
        );
        fake.answer('/api/stats/save', 200, {
            ok: true,
            path: '/home/operator/Downloads/KELVARO_Statistik_2026-12-16_14-03-22.pdf',
        });
        fake.setStatus({
            program: 9,
            preview: 2,
            camera_names: Object.fromEntries(NAMES.map((long, i) => [i + 1, { long, short: `C${i + 1}` }])),
            atem_connected: false,
            running_changed_at: now - 600,
            atem_changed_at: now - 30,
            hollyland_connected: true,
            hollyland_clients: 2,
            units: [
                { address: '192.168.100.201:50122', connected_since: now - 3725, last_ping: now - 2 },
                { address: '192.168.100.202:50123', connected_since: now - 300, last_ping: null },
            ],
        });
    });

    after(async () => {
        if (browser) await browser.close();
        if (fake) await fake.stop();
    });

    // Names of the grid's cameras that do not show whole.
    const cutNames = (page) =>
        page.$$eval('#cam-grid .cam-name', (els) =>
            els.filter((n) => n.scrollWidth > n.clientWidth || n.scrollHeight > n.clientHeight).map((n) => n.textContent)
        );

    for (const size of SIZES) {
        test(`the desk at ${sizeName(size)}`, async () => {
            const page = await openPage(browser, `${fake.url}/`, size);
            try {
                await until(async () => (await page.locator('#stats-body tr').count()) === 9, 'nine airtime rows');
                await page.waitForSelector('#stale-banner', { state: 'visible' });
                await page.click('#btn-save-report');
                await page.waitForSelector('#report-result:has-text("Report saved")');
                await until(async () => (await page.locator('#units-body tr').count()) === 2, 'two unit rows');

                // Every airtime row in its box, and on a desk screen in the window without scrolling.
                await page.locator('#stats-panel').scrollIntoViewIfNeeded();
                // Read in one go: the table is rebuilt every two seconds.
                const hidden = await page.evaluate(
                    (wholeWindow) => {
                        const rows = Array.from(document.querySelectorAll('#stats-body tr'));
                        const box = document.querySelector('#stats-panel .table-scroll').getBoundingClientRect();
                        return rows
                            .filter((r) => {
                                const b = r.getBoundingClientRect();
                                const inBox = b.top >= box.top - 1 && b.bottom <= box.bottom + 1;
                                return !inBox || (wholeWindow && (b.top < 0 || b.bottom > window.innerHeight));
                            })
                            .map((r) => r.cells[0].textContent);
                    },
                    size.width === 1920
                );
                assert.deepEqual(hidden, [], 'airtime rows out of view');
                if (size.width === 1920) {
                    assert.equal(await page.evaluate(() => window.scrollY), 0, 'nothing scrolled on the desk screen');
                }

                assert.deepEqual(await cutNames(page), [], 'camera names cut in the grid');

                // The units' columns all fit: "Last ping" is never cut off.
                const units = await page.$eval('#units-panel .table-scroll', (el) => ({
                    overflow: el.scrollWidth - el.clientWidth,
                    lastHeader: el.querySelector('th:last-child').getBoundingClientRect().right,
                    right: el.getBoundingClientRect().right,
                }));
                assert.ok(units.overflow <= 0, `the units table is ${units.overflow}px too wide`);
                assert.ok(units.lastHeader <= units.right + 1, '"Last ping" in view');

                assert.deepEqual(await layoutFaults(page), []);
                assert.deepEqual(await accessibilityFaults(page), [], 'axe-core on the busy desk');
                await screenshot(page, `layout-desk-${sizeName(size)}`);

                // The address fields show a whole address.
                await page.click('#config-section > summary');
                const clipped = await page.$$eval('#config-form input[type="text"]', (inputs) =>
                    inputs.filter((i) => i.scrollWidth > i.clientWidth).map((i) => `${i.id} "${i.value}"`)
                );
                assert.deepEqual(clipped, [], 'address fields that cut their value');
                await page.locator('#config-section').screenshot({
                    path: path.join(screenshotDir, `layout-config-${sizeName(size)}.png`),
                });
                assert.deepEqual(page.errors, []);
            } finally {
                await page.context().close();
            }
        });
    }

    test('the touch page shows whole camera names at every size', async () => {
        const page = await openPage(browser, `${fake.url}/manual`, SIZES[0]);
        try {
            await until(async () => (await page.locator('#cam-grid .cam').count()) === 9, 'nine cameras');
            await page.waitForSelector('#cam-grid [data-cam="2"] .cam-name:has-text("Close-up Guitar Left")');
            for (const size of SIZES) {
                await page.setViewportSize(size);
                await page.waitForTimeout(100);
                assert.deepEqual(await cutNames(page), [], `camera names cut at ${sizeName(size)}`);
                assert.deepEqual(await layoutFaults(page), [], sizeName(size));
            }
            assert.deepEqual(page.errors, []);
        } finally {
            await page.context().close();
        }
    });
});
