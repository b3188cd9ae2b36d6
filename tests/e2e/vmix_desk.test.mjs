// The desk with vMix as the tally source, in Chromium against the real
// program and lumivex-vmix-sim: the source is picked and configured on the
// desk, an address the program refuses is named beside its field, and the
// status and the banner name vMix, not the switcher.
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

// lumivex-vmix-sim on a free port; killed at the end.
async function startVmixSim() {
    const port = await freeTcpPort();
    const file = path.join(path.dirname(process.env.LUMIVEX_BINARY || path.join(repoRoot, 'build', 'lumivex')),
        'lumivex-vmix-sim');
    const child = spawn(file, ['--port', String(port)], { stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    await until(() => output.includes(`listening on 127.0.0.1:${port}`), () => `the vMix simulator: ${output}`);
    return {
        port,
        type: (line) => child.stdin.write(line + '\n'),
        stop: () => child.kill('SIGKILL'),
    };
}

describe('vMix on the desk', () => {
    let program;
    let browser;
    let page;
    let vmix;

    before(async () => {
        [program, browser, vmix] = await Promise.all([startProgram(), launchBrowser(), startVmixSim()]);
        page = await openPage(browser, program.url);
        await page.click('#config-section > summary');
    });

    after(async () => {
        if (browser) await browser.close();
        if (program) await program.stop();
        vmix?.stop();
    });

    test('the switcher is the source by default; the vMix settings show as unused', async () => {
        assert.equal(await page.inputValue('#cfg-tally_source'), 'atem');
        assert.equal(await page.inputValue('#cfg-vmix_port'), '8099');
        assert.match(await page.getAttribute('#vmix-config', 'class'), /unused/);
        await page.selectOption('#cfg-tally_source', 'vmix');
        assert.match(await page.getAttribute('#atem-config', 'class'), /unused/);
        assert.doesNotMatch((await page.getAttribute('#vmix-config', 'class')) || '', /unused/);
    });

    test('an address that is no IPv4 address is refused beside its field', async () => {
        await page.fill('#cfg-vmix_ip', 'vmix-pc.local');
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Not saved: vMix address:');
        page.errors = page.errors.filter((e) => !e.includes('status of 400 (Bad Request)'));
        assert.match(await text(page, '#cfg-vmix_ip-error'), /is not an IPv4 address – enter the IPv4 address of the computer running vMix/);
        assert.equal((await program.get('/api/config')).config.tally_source, 'atem');
    });

    test('vMix picked and configured on the desk becomes the source of the running bridge', async () => {
        await program.post('/api/start', await loopbackConfig(null, { atem_enabled: true }));
        await page.fill('#cfg-vmix_ip', '127.0.0.1');
        await page.fill('#cfg-vmix_port', String(vmix.port));
        await page.click('#btn-save');
        await waitText(page, '#config-result', 'Saved');
        const cfg = (await program.get('/api/config')).config;
        assert.equal(cfg.tally_source, 'vmix');
        assert.equal(cfg.vmix_port, vmix.port);

        await waitText(page, '#st-atem-label', 'vMix');
        await waitText(page, '#st-atem', 'Connected');
        await waitText(page, '#st-session', 'vMix 27.0.0.49');
        assert.equal(await text(page, '#st-atem-packets-label'), 'vMix messages');
        vmix.type('pgm 3');
        await until(async () => (await program.get('/api/status')).program === 3, 'the cut in vMix');

        // vMix goes away: the banner says so in vMix's words.
        vmix.stop();
        await waitText(page, '#stale-banner', 'vMix link lost');
        assert.doesNotMatch(await text(page, '#stale-banner'), /[Ss]witcher/);
    });
});
