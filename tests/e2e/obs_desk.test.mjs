// The desk with OBS Studio as the tally source, in Chromium against the real
// program and lumivex-obs-sim: the source, its password and its camera table
// are set on the desk, the password never comes back to the page (only
// whether one is set), a refused password is one clear line, and the status
// and the banner name OBS.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
    freeTcpPort,
    launchBrowser,
    loopbackConfig,
    openPage,
    repoRoot,
    startProgram,
    text,
    until,
    waitText,
} from './lib.mjs';

// lumivex-obs-sim on a free port, asking for a password; killed at the end.
async function startObsSim() {
    const port = await freeTcpPort();
    const file = path.join(path.dirname(process.env.LUMIVEX_BINARY || path.join(repoRoot, 'build', 'lumivex')),
        'lumivex-obs-sim');
    const child = spawn(file, ['--port', String(port), '--password', 'desk-pw'], { stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    await until(() => output.includes(`listening on 127.0.0.1:${port}`), () => `the OBS simulator: ${output}`);
    return {
        port,
        type: (line) => child.stdin.write(line + '\n'),
        stop: () => child.kill('SIGKILL'),
    };
}

describe('OBS on the desk', () => {
    let program;
    let browser;
    let page;
    let obs;

    before(async () => {
        [program, browser, obs] = await Promise.all([startProgram(), launchBrowser(), startObsSim()]);
        page = await openPage(browser, program.url);
        await page.click('#config-section > summary');
    });

    after(async () => {
        if (browser) await browser.close();
        if (program) await program.stop();
        obs?.stop();
    });

    test('OBS Studio is offered; its camera table has rows to fill', async () => {
        assert.equal(await page.inputValue('#cfg-obs_port'), '4455');
        assert.equal(await text(page, '#obs-password-state'), 'No password set');
        await page.selectOption('#cfg-tally_source', 'obs');
        assert.doesNotMatch((await page.getAttribute('#obs-config', 'class')) || '', /unused/);
        assert.match(await text(page, '#source-note'), /obs-websocket 5 \(OBS 28 or later/);
        for (let i = 0; i < 4; i++) await page.click('#obs-add');
        assert.equal(await page.locator('#obs-cameras tbody tr').count(), 4);
    });

    test('a wrong password is one clear line; the right one connects, and is never shown', async () => {
        await program.post('/api/start', await loopbackConfig(null, { atem_enabled: true }));
        await page.fill('#cfg-obs_ip', '127.0.0.1');
        await page.fill('#cfg-obs_port', String(obs.port));
        await page.fill('#cfg-obs_password', 'wrong-pw');
        const rows = page.locator('#obs-cameras tbody input');
        for (let i = 0; i < 4; i++) await rows.nth(i).fill(`Camera ${i + 1}`);
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved');
        const cfg = (await program.get('/api/config')).config;
        assert.equal(cfg.tally_source, 'obs');
        assert.deepEqual(cfg.obs_cameras, ['Camera 1', 'Camera 2', 'Camera 3', 'Camera 4']);
        assert.equal(cfg.obs_password_set, true);
        assert.equal('obs_password' in cfg, false);
        assert.equal(await text(page, '#obs-password-state'), 'A password is set');
        assert.equal(await page.inputValue('#cfg-obs_password'), '');
        await waitText(page, '#log', 'OBS refused the password');

        // The right password; other edits later leave it as it is.
        await page.fill('#cfg-obs_password', 'desk-pw');
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved');
        await waitText(page, '#st-atem-label', 'OBS');
        await waitText(page, '#st-atem', 'Connected');
        await waitText(page, '#st-session', 'obs-websocket 5.5.2');
        assert.equal(await text(page, '#st-atem-packets-label'), 'OBS messages');
        await page.fill('#cfg-obs_port', String(obs.port));
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved');
        obs.type('pvw Two-shot');
        obs.type('cut');
        await until(async () => {
            const s = await program.get('/api/status');
            return s.program === 2 && JSON.stringify(s.on_air) === '[2,3]';
        }, 'the transition in OBS');
        assert.equal(await page.content().then((html) => html.includes('desk-pw')), false);

        // OBS goes away: the banner says so in OBS's words.
        obs.stop();
        await waitText(page, '#stale-banner', 'OBS link lost');
        assert.doesNotMatch(await text(page, '#stale-banner'), /[Ss]witcher/);
    });

    test('a camera table entry that is no name is refused beside the table', async () => {
        const answer = await program.post('/api/save', { obs_cameras: ['Camera 1', 7] });
        assert.equal(answer.field, 'obs_cameras');
        assert.match(answer.error, /camera 2: 7 is not an OBS source name/);
    });
});
