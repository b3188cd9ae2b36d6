// Phone tally on a studio LAN: Lumivex in one network namespace, the phone
// (Chromium with a phone's viewport and touch) in another, joined by a veth
// pair with addresses from the range set aside for test networks. Needs root
// (ip netns); skipped without it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { accessibilityFaults, repoRoot, screenshot, sleep, until } from './lib.mjs';

const tag = `${process.pid % 100000}`;
const STUDIO = `lvx-studio-${tag}`;
const PHONE = `lvx-phone-${tag}`;
const STUDIO_IP = '198.18.7.1';
const PHONE_IP = '198.18.7.2';
const PHONE_PORT = 8790;
const BASE = `http://${STUDIO_IP}:${PHONE_PORT}`;

// Root, and a kernel that lets it make network namespaces (a container may not).
const canRun = (() => {
    if (process.getuid() !== 0) return false;
    const probe = `lvx-probe-${process.pid}`;
    try {
        execFileSync('ip', ['netns', 'add', probe], { stdio: 'pipe' });
        execFileSync('ip', ['netns', 'del', probe], { stdio: 'pipe' });
        return true;
    } catch (err) {
        return false;
    }
})();

const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' });

function makeLan() {
    ip('netns', 'add', STUDIO);
    ip('netns', 'add', PHONE);
    ip('link', 'add', `lvs${tag}`, 'netns', STUDIO, 'type', 'veth', 'peer', 'name', `lvp${tag}`, 'netns', PHONE);
    for (const [ns, dev, addr] of [
        [STUDIO, `lvs${tag}`, STUDIO_IP],
        [PHONE, `lvp${tag}`, PHONE_IP],
    ]) {
        ip('-n', ns, 'link', 'set', 'lo', 'up');
        ip('-n', ns, 'addr', 'add', `${addr}/24`, 'dev', dev);
        ip('-n', ns, 'link', 'set', dev, 'up');
    }
}

function removeLan() {
    for (const ns of [STUDIO, PHONE]) {
        try {
            ip('netns', 'del', ns); // takes its end of the veth pair along
        } catch (err) {
            /* not made */
        }
    }
}

// The link between phone and studio, as a Wi-Fi drop-out would cut it.
const setLink = (up) => ip('-n', PHONE, 'link', 'set', `lvp${tag}`, up ? 'up' : 'down');

// curl from the phone's namespace: the status code, or 0 when nothing answered.
function phoneCurl(url, ...args) {
    try {
        const out = execFileSync('ip', ['netns', 'exec', PHONE, 'curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '-m', '3', ...args, url], { encoding: 'utf8' });
        return Number(out);
    } catch (err) {
        return Number(err.stdout) || 0;
    }
}

// The studio: Lumivex and its switcher, driven over the child's pipes.
class Studio {
    constructor() {
        this.child = spawn('ip', ['netns', 'exec', STUDIO, process.execPath, path.join(repoRoot, 'tests/e2e/phone-studio.mjs')], {
            env: { ...process.env, PHONE_IP: STUDIO_IP, PHONE_PORT: String(PHONE_PORT) },
            stdio: ['pipe', 'pipe', 'inherit'],
        });
        this.waiting = new Map();
        this.next = 1;
        this.ready = new Promise((resolve, reject) => {
            this.child.on('exit', (code) => reject(new Error(`studio ended (${code})`)));
            readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
                const record = JSON.parse(line);
                if (record.ready) return resolve(record);
                const pending = this.waiting.get(record.id);
                this.waiting.delete(record.id);
                if (record.ok) pending.resolve(record.out);
                else pending.reject(new Error(record.error));
            });
        });
    }
    run(op, args = {}) {
        const id = this.next++;
        return new Promise((resolve, reject) => {
            this.waiting.set(id, { resolve, reject });
            this.child.stdin.write(`${JSON.stringify({ id, op, ...args })}\n`);
        });
    }
}

// What the phone shows: its colour class, the number, the name and the state text.
const shown = (page) =>
    page.evaluate(() => ({
        cls: document.body.className,
        number: document.getElementById('cam-number').textContent,
        name: document.getElementById('cam-name').textContent,
        state: document.getElementById('state').textContent,
        band: !document.getElementById('preview-band').hidden,
        background: getComputedStyle(document.body).backgroundColor,
    }));

async function until_shown(page, check, what) {
    return until(async () => {
        const s = await shown(page);
        return check(s) && s;
    }, async () => `${what}: ${JSON.stringify(await shown(page))}`, 10000);
}

// Wake Lock and vibration are recorded, not used (a headless browser has neither).
const STUBS = `
    window.__wakeRequests = [];
    window.__vibrations = [];
    if (!window.__refuseWakeLock) {
        Object.defineProperty(navigator, 'wakeLock', { configurable: true, value: {
            request: async (type) => { window.__wakeRequests.push(type); return { release: async () => {}, addEventListener() {} }; },
        } });
    }
    navigator.vibrate = (pattern) => { window.__vibrations.push(pattern); return true; };
`;

describe('phone tally across a studio LAN', { skip: !canRun && 'needs root and network namespaces' }, () => {
    let studio;
    let browser;
    let wrapperDir;
    let link;

    async function phonePage(url, { refuseWakeLock = false } = {}) {
        const context = await browser.newContext({
            viewport: { width: 390, height: 844 },
            deviceScaleFactor: 2,
            isMobile: true,
            hasTouch: true,
            bypassCSP: true, // lets the accessibility checker's script in
        });
        if (refuseWakeLock) await context.addInitScript('window.__refuseWakeLock = true;');
        await context.addInitScript(STUBS);
        const page = await context.newPage();
        page.errors = [];
        page.on('pageerror', (e) => page.errors.push(e.message));
        await page.goto(url);
        return page;
    }

    before(async () => {
        removeLan();
        makeLan();
        studio = new Studio();
        const ready = await studio.ready;
        assert.deepEqual(ready.started, { ok: true });
        // Chromium runs in the phone's namespace: a wrapper puts it there.
        wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-phone-'));
        const wrapper = path.join(wrapperDir, 'chromium');
        fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${PHONE} ${process.env.CHROMIUM || '/usr/bin/chromium'} "$@"\n`, { mode: 0o755 });
        browser = await chromium.launch({
            executablePath: wrapper,
            args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
        });
        link = (await studio.run('post', { route: '/api/phones/pair', body: { cam: 3 } })).url;
        assert.match(link, new RegExp(`^${BASE}/p/[A-Za-z0-9_-]{22}/$`));
    });

    after(async () => {
        if (browser) await browser.close();
        if (studio) {
            await Promise.race([studio.run('quit').catch(() => {}), sleep(4000)]);
            studio.child.kill('SIGKILL');
        }
        removeLan();
        if (wrapperDir) fs.rmSync(wrapperDir, { recursive: true, force: true });
    });

    test('the phone shows its camera red, green, both and dark, and asks to stay awake', async () => {
        const page = await phonePage(link);
        await page.evaluate(() => {
            document.getElementById('opt-vibrate').click(); // the operator turns vibration on
        });
        await studio.run('cut', { program: 1, preview: 2 });
        let s = await until_shown(page, (x) => x.cls === 'clear', 'dark while another camera is on air');
        assert.equal(s.number, '3');
        assert.equal(s.name, 'Kran links');
        assert.equal(s.background, 'rgb(20, 20, 20)');

        await studio.run('cut', { program: 3, preview: 2 });
        s = await until_shown(page, (x) => x.cls === 'program', 'red on program');
        assert.equal(s.state, 'ON AIR');
        assert.equal(s.background, 'rgb(196, 0, 0)');
        const shot = await screenshot(page, 'phone-red');
        if (process.env.UPDATE_DOCS) fs.copyFileSync(shot, path.join(repoRoot, 'docs', 'phone-tally.png'));
        assert.ok((await page.evaluate(() => window.__vibrations.length)) >= 1, 'vibration called on red');

        await studio.run('cut', { program: 1, preview: 3 });
        s = await until_shown(page, (x) => x.cls === 'preview', 'green on preview');
        assert.equal(s.background, 'rgb(0, 105, 42)');

        // Hiding green is the phone's own choice, kept across visits.
        await page.click('#opt-hide-green');
        await until_shown(page, (x) => x.cls === 'clear', 'green hidden');
        await page.reload();
        await until_shown(page, (x) => x.cls === 'clear' && x.number === '3', 'green still hidden after a reload');
        await page.click('#opt-hide-green');
        await until_shown(page, (x) => x.cls === 'preview', 'green shown again');

        assert.deepEqual(await page.evaluate(() => window.__wakeRequests), ['screen']);
        assert.equal(await page.isHidden('#wake-hint'), true);
        assert.deepEqual(await accessibilityFaults(page), []);
        assert.deepEqual(page.errors, []);
        await page.context().close();
    });

    test('a browser that refuses to keep the screen on gets a visible hint', async () => {
        const page = await phonePage(link, { refuseWakeLock: true });
        await until(() => page.isVisible('#wake-hint'), 'the wake lock hint');
        await page.context().close();
    });

    test('NOT LIVE on a lost link and a lost source, the current state on return', async () => {
        const page = await phonePage(link);
        await studio.run('cut', { program: 3, preview: 1 });
        await until_shown(page, (x) => x.cls === 'program', 'red before the drop-out');

        setLink(false);
        let s = await until_shown(page, (x) => x.cls === 'not-live', 'NOT LIVE without the link');
        assert.equal(s.state, 'NOT LIVE');
        await studio.run('cut', { program: 2, preview: 3 }); // the show goes on meanwhile
        setLink(true);
        s = await until_shown(page, (x) => x.cls === 'preview', 'the current state after the link returns');

        await studio.run('silence');
        s = await until_shown(page, (x) => x.cls === 'not-live', 'NOT LIVE once the switcher is lost');
        assert.equal(s.state, 'NOT LIVE');
        await screenshot(page, 'phone-not-live');
        await studio.run('resume');
        await studio.run('cut', { program: 3, preview: 2 });
        await until_shown(page, (x) => x.cls === 'program', 'red once the switcher is back');
        await page.context().close();
    });

    test('the phone listener refuses everything but a paired phone, and the desk is out of reach', async () => {
        assert.equal(phoneCurl(link), 200);
        const token = link.split('/')[4];
        const routes = ['/', '/api/status', '/api/config', '/api/logs', '/api/stats', '/api/phones', '/events', '/manual', '/stats', '/overlay', '/script.js', '/favicon.ico', `/p/${token}/index.html`, `/p/${token}`, '/p/AAAAAAAAAAAAAAAAAAAAAA/'];
        for (const route of routes) assert.equal(phoneCurl(BASE + route), 403, route);
        for (const route of ['/api/quit', '/api/start', '/api/stop', '/api/save', '/api/manual/red', '/api/flash', '/api/phones/pair', '/api/phones/revoke_all', `/p/${token}/`]) {
            assert.equal(phoneCurl(BASE + route, '-X', 'POST', '-H', 'Content-Type: application/json', '-d', '{}'), 403, `POST ${route}`);
        }
        assert.equal(phoneCurl(link, '-H', `Host: tally.attacker.example:${PHONE_PORT}`), 403, 'rebinding Host');
        assert.equal(phoneCurl(link, '-H', `Origin: http://attacker.example`), 403, 'foreign Origin');
        assert.equal(phoneCurl(link, '-H', `Origin: ${BASE}`), 200, 'own Origin');
        // The desk listens on the studio machine's loopback only.
        for (const port of [8765, 8766]) assert.equal(phoneCurl(`http://${STUDIO_IP}:${port}/`), 0, `desk port ${port}`);
        const status = await studio.run('get', { route: '/api/status' });
        assert.equal(status.running, true, 'nothing above reached the bridge');
    });

    test('a revoked phone drops at once and says unpaired', async () => {
        const second = (await studio.run('post', { route: '/api/phones/pair', body: { cam: 4 } })).url;
        const page = await phonePage(second);
        await until_shown(page, (x) => x.name === 'Bühne' && x.cls !== 'not-live', 'the second phone live');
        const list = await studio.run('get', { route: '/api/phones' });
        const entry = list.phones.find((p) => p.camera === 4);
        assert.equal(entry.open, 1);
        await studio.run('post', { route: '/api/phones/revoke', body: { id: entry.id } });
        const s = await until_shown(page, (x) => x.cls === 'unpaired', 'unpaired after revoking');
        assert.equal(s.state, 'unpaired');
        assert.equal(phoneCurl(second), 403);
        assert.equal(phoneCurl(link), 200, 'the other phone stays paired');
        await page.context().close();
    });
});
