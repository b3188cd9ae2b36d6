// A stand-in for Lumivex's web server: the real page files, served on the
// program's routes, with a status record, log and answers that the test
// writes. It lets the browser tests show the pages with status fields and
// answers that a given program version may not send (camera names, units,
// time stamps, refused settings) and with a program that freezes.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { repoRoot } from './lib.mjs';

const FILES = {
    '/': ['index.html', 'text/html; charset=utf-8'],
    '/style.css': ['style.css', 'text/css; charset=utf-8'],
    '/script.js': ['script.js', 'application/javascript; charset=utf-8'],
    '/tsl.js': ['tsl.js', 'application/javascript; charset=utf-8'],
    '/phones.js': ['phones.js', 'application/javascript; charset=utf-8'],
    '/overlay': ['overlay.html', 'text/html; charset=utf-8'],
    '/manual': ['manual.html', 'text/html; charset=utf-8'],
    '/stats': ['stats.html', 'text/html; charset=utf-8'],
    '/logo.png': ['logo.png', 'image/png'],
    '/favicon.png': ['favicon.png', 'image/png'],
    '/favicon.ico': ['favicon.png', 'image/png'],
};

export const DEFAULT_CONFIG = {
    atem_enabled: true,
    atem_ip: '192.168.0.41',
    atem_port: 9910,
    atem_local_ip: '192.168.0.51',
    hollyland_bind_ip: '192.168.0.11',
    videohub_port: 9990,
    udp_control_enabled: false,
    udp_control_bind_ip: '127.0.0.1',
    udp_control_port: 8766,
    me_index: 0,
    input_first: 1,
    input_last: 16,
    input_offset: 0,
    send_preview: true,
    atem_stat_input_first: 1,
    atem_stat_input_last: 21,
    overlay_font_size: 32,
    overlay_speed: 'normal',
    overlay_position: 'top',
    stats_size: 'medium',
    stats_position: 'top-left',
};

// A running bridge with a switcher and no tally yet, in the program's key order.
export function baseStatus() {
    return {
        running: true,
        atem_connected: true,
        hollyland_connected: false,
        hollyland_clients: 0,
        program: 0,
        preview: 0,
        manual_mode: false,
        flash_running: false,
        active_me: 1,
        uptime: '00:01:00',
        atem_packets: 100,
        udp_packets: 0,
        last_udp: '',
        hollyland_packets: 0,
        atem_session: '0x8001',
    };
}

export class FakeLumivex {
    constructor() {
        this.status = baseStatus();
        this.config = { ...DEFAULT_CONFIG };
        this.logs = [];
        this.seq = 0;
        this.stats = {};
        this.posts = [];
        this.answers = new Map(); // path -> { code, body }
        this.frozen = false;
        this.streams = new Set();
        this.server = http.createServer((req, res) => this.handle(req, res));
        this.log('KELVARO´s Lumivex v8.10.9 starting', 'success');
        this.timer = setInterval(() => this.push(), 400);
    }

    async start() {
        await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
        this.url = `http://127.0.0.1:${this.server.address().port}`;
        return this;
    }

    async stop() {
        clearInterval(this.timer);
        for (const res of this.streams) res.destroy();
        await new Promise((resolve) => this.server.close(resolve));
    }

    setStatus(patch) {
        Object.assign(this.status, patch);
        this.push();
    }

    // kind: "ping" for a unit's keep-alive line, as the program marks it.
    log(message, level = 'info', kind = '') {
        const d = new Date();
        const time = [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
        this.logs.push(kind ? { time, message, level, kind } : { time, message, level });
        this.seq++;
        this.push();
    }

    // The next POSTs to `route` get this answer instead of {"ok": true}.
    answer(route, code, body) {
        this.answers.set(route, { code, body });
    }

    // A frozen program: streams stay open but carry nothing.
    freeze(frozen = true) {
        this.frozen = frozen;
    }

    push() {
        if (this.frozen) return;
        const data = JSON.stringify({ logs: this.logs.slice(-180), status: this.status, seq: this.seq });
        for (const res of this.streams) res.write(`data: ${data}\n\n`);
    }

    json(res, code, value) {
        const body = Buffer.from(JSON.stringify(value));
        res.writeHead(code, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length });
        res.end(body);
    }

    handle(req, res) {
        const route = new URL(req.url, 'http://x').pathname;
        if (req.method === 'POST') {
            let body = '';
            req.on('data', (d) => (body += d));
            req.on('end', () => {
                this.posts.push({ route, body: body ? JSON.parse(body) : {} });
                const scripted = this.answers.get(route);
                if (scripted) this.json(res, scripted.code, scripted.body);
                else this.json(res, 200, { ok: true });
            });
            return;
        }
        if (FILES[route]) {
            const [name, type] = FILES[route];
            const bytes = fs.readFileSync(path.join(repoRoot, 'web', name));
            res.writeHead(200, { 'Content-Type': type, 'Content-Length': bytes.length });
            res.end(bytes);
            return;
        }
        switch (route) {
            case '/api/config':
                return this.json(res, 200, { config: this.config, ips: ['127.0.0.1', '0.0.0.0'], version: '8.10.9' });
            case '/api/status':
                return this.json(res, 200, this.status);
            case '/api/logs':
                return this.json(res, 200, { logs: this.logs, seq: this.seq });
            case '/api/stats':
                return this.json(res, 200, { stats: this.stats });
            case '/api/phones':
                return this.json(res, 200, { enabled: false, ip: '', port: 8790, max: 64, streams: 0, phones: [] });
            case '/events':
                res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
                this.streams.add(res);
                req.on('close', () => this.streams.delete(res));
                this.push();
                return undefined;
            default:
                res.writeHead(404);
                res.end();
                return undefined;
        }
    }
}
