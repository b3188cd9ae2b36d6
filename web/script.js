// Lumivex operator pages: the control desk (/), the touch page (/manual), the
// streaming overlay (/overlay) and the statistics overlay (/stats) share this
// file; each page names itself in <body data-page="...">.
'use strict';

(function () {
    // ---------------------------------------------------------------- helpers

    const $ = (id) => document.getElementById(id);

    async function getJSON(path) {
        const res = await fetch(path, { cache: 'no-store' });
        if (!res.ok) throw new Error(`${path} answered HTTP ${res.status}`);
        return res.json();
    }

    // Same-origin POST with a JSON body; the server accepts JSON or form bodies.
    async function post(path, body) {
        const res = await fetch(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body === undefined ? {} : body),
            cache: 'no-store',
        });
        if (!res.ok) throw new Error(`${path} answered HTTP ${res.status}`);
        return res.json();
    }

    function camText(cam) {
        return cam > 0 ? `CAM ${cam}` : 'OFF';
    }

    function duration(seconds) {
        const s = Math.max(0, Math.floor(Number(seconds) || 0));
        const h = Math.floor(s / 3600);
        const m = Math.floor((s % 3600) / 60);
        const pad = (n) => String(n).padStart(2, '0');
        return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${pad(m)}:${pad(s % 60)}`;
    }

    function setResult(el, text, kind) {
        if (!el) return;
        el.textContent = text;
        el.classList.toggle('ok', kind === 'ok');
        el.classList.toggle('fail', kind === 'fail');
    }

    function pill(text, kind) {
        const span = document.createElement('span');
        span.className = `pill ${kind}`;
        span.textContent = text;
        return span;
    }

    function setContent(el, child) {
        if (!el) return;
        el.replaceChildren(typeof child === 'string' ? document.createTextNode(child) : child);
    }

    function cameraRange(cfg) {
        const first = Math.max(1, parseInt(cfg.input_first, 10) || 1);
        const last = Math.max(first, parseInt(cfg.input_last, 10) || first);
        return { first, last };
    }

    // ------------------------------------------------------- live connection

    // Follows "/events". The server sends at least one event per second, so a
    // silent second stream means the program is gone even when no error fired
    // (a frozen or killed process leaves no clean close behind).
    class Live {
        constructor({ onEvent, onLost, onBack }) {
            this.onEvent = onEvent;
            this.onLost = onLost || (() => {});
            this.onBack = onBack || (() => {});
            this.source = null;
            this.lost = false;
            this.lastBeat = Date.now();
            this.retryTimer = null;
            setInterval(() => {
                if (this.source && Date.now() - this.lastBeat > 4000) this.drop();
            }, 1000);
        }

        connect() {
            clearTimeout(this.retryTimer);
            this.retryTimer = null;
            this.lastBeat = Date.now();
            const source = new EventSource('/events');
            this.source = source;
            source.onmessage = (e) => {
                if (source !== this.source) return;
                this.lastBeat = Date.now();
                let data;
                try {
                    data = JSON.parse(e.data);
                } catch (err) {
                    return;
                }
                if (this.lost) {
                    this.lost = false;
                    this.onBack();
                }
                this.onEvent(data);
            };
            // The browser's own retry gives up on some failures; ours never does.
            source.onerror = () => {
                if (source === this.source) this.drop();
            };
        }

        drop() {
            if (this.source) this.source.close();
            this.source = null;
            if (!this.lost) {
                this.lost = true;
                this.onLost();
            }
            if (!this.retryTimer) this.retryTimer = setTimeout(() => this.connect(), 1500);
        }
    }

    function bannerHandlers(onBack) {
        const banner = $('lost-banner');
        return {
            onLost: () => {
                if (banner) banner.hidden = false;
                document.body.classList.add('disconnected');
            },
            onBack: () => {
                if (banner) banner.hidden = true;
                document.body.classList.remove('disconnected');
                if (onBack) onBack();
            },
        };
    }

    // ------------------------------------------------------------ event log

    const LEVEL_TEXT = { info: 'INFO', success: 'OK', warn: 'WARN', error: 'ERROR', udp: 'UDP' };
    const LOG_LIMIT = 600;

    // The log list follows the newest entry only while the operator is at the
    // bottom; scrolled back, the view stays where it is and a button offers
    // the way back down.
    class LogView {
        constructor(list, jumpButton) {
            this.list = list;
            this.jump = jumpButton;
            this.seq = -1;
            this.list.addEventListener('scroll', () => {
                if (this.atBottom()) this.showJump(false);
            });
            if (this.jump) {
                this.jump.addEventListener('click', () => {
                    this.scrollToEnd();
                    this.showJump(false);
                });
            }
        }

        atBottom() {
            const l = this.list;
            return l.scrollHeight - l.scrollTop - l.clientHeight < 8;
        }

        scrollToEnd() {
            this.list.scrollTop = this.list.scrollHeight;
        }

        showJump(show) {
            if (this.jump) this.jump.hidden = !show;
        }

        item(entry) {
            const level = String(entry.level || 'info');
            const li = document.createElement('li');
            li.className = `level-${level.replace(/[^a-z0-9_-]/gi, '')}`;
            const t = document.createElement('span');
            t.className = 't';
            t.textContent = entry.time || '';
            const lv = document.createElement('span');
            lv.className = 'lv';
            lv.textContent = LEVEL_TEXT[level] || level.toUpperCase();
            const msg = document.createElement('span');
            msg.className = 'msg';
            msg.textContent = entry.message || '';
            li.append(t, lv, msg);
            return li;
        }

        reset(entries, seq) {
            const follow = true;
            this.list.replaceChildren(...entries.slice(-LOG_LIMIT).map((e) => this.item(e)));
            this.seq = seq;
            if (follow) this.scrollToEnd();
            this.showJump(false);
        }

        // entries: the latest window of the log, ending with entry number seq.
        update(entries, seq) {
            if (seq === this.seq) return [];
            if (this.seq < 0 || seq < this.seq) {
                // First sight, or a new program run: its numbering starts again.
                this.reset(entries, seq);
                return entries;
            }
            const fresh = seq - this.seq;
            const added = entries.slice(-Math.min(fresh, entries.length));
            const follow = this.atBottom();
            const fragment = document.createDocumentFragment();
            if (fresh > entries.length) {
                fragment.append(
                    this.item({
                        time: '',
                        level: 'warn',
                        message: `… ${fresh - entries.length} older entries not shown`,
                    })
                );
            }
            added.forEach((e) => fragment.append(this.item(e)));
            this.list.append(fragment);
            this.seq = seq;
            this.trim(follow);
            if (follow) this.scrollToEnd();
            else if (added.length) this.showJump(true);
            return added;
        }

        trim(follow) {
            let removedHeight = 0;
            while (this.list.children.length > LOG_LIMIT) {
                const first = this.list.firstElementChild;
                removedHeight += first.offsetHeight;
                first.remove();
            }
            // Keep the lines the operator is reading in place.
            if (!follow && removedHeight) this.list.scrollTop -= removedHeight;
        }
    }

    // ------------------------------------------------------ tally controls

    const tally = {
        red: (cam) => post('/api/manual/red', { cam }),
        green: (cam) => post('/api/manual/green', { cam }),
        greenOff: () => post('/api/manual/green', { cam: 0 }),
        allOff: () => post('/api/manual/off'),
        auto: () => post('/api/manual/auto'),
        flashRed: () => post('/api/flash'),
        flashGreen: () => post('/api/flashgreen'),
        setMe: (index) => post('/api/setme', { me_index: index }),
    };

    // Builds one red and one green button per camera of the configured range.
    const GRID_LIMIT = 64;
    function buildCamGrid(grid, note, cfg, run) {
        const { first, last } = cameraRange(cfg);
        const shownLast = Math.min(last, first + GRID_LIMIT - 1);
        const cells = [];
        for (let cam = first; cam <= shownLast; cam++) {
            const cell = document.createElement('div');
            cell.className = 'cam';
            cell.dataset.cam = String(cam);
            const name = document.createElement('span');
            name.className = 'cam-name';
            name.textContent = `CAM ${cam}`;
            const red = document.createElement('button');
            red.type = 'button';
            red.className = 'red';
            red.textContent = 'Red';
            red.dataset.action = 'red';
            red.setAttribute('aria-label', `Camera ${cam} red`);
            red.setAttribute('aria-pressed', 'false');
            red.addEventListener('click', () => run(() => tally.red(cam)));
            const green = document.createElement('button');
            green.type = 'button';
            green.className = 'green';
            green.textContent = 'Green';
            green.dataset.action = 'green';
            green.setAttribute('aria-label', `Camera ${cam} green`);
            green.setAttribute('aria-pressed', 'false');
            green.addEventListener('click', () => run(() => tally.green(cam)));
            cell.append(name, red, green);
            cells.push(cell);
        }
        grid.replaceChildren(...cells);
        if (note) {
            note.hidden = shownLast === last;
            note.textContent = `Cameras ${shownLast + 1} to ${last} are not shown; use the digit keys or the UDP port.`;
        }
    }

    function markCamGrid(grid, status) {
        if (!grid) return;
        for (const cell of grid.children) {
            const cam = Number(cell.dataset.cam);
            const isRed = status.program === cam;
            const isGreen = status.preview === cam;
            cell.classList.toggle('is-red', isRed);
            cell.classList.toggle('is-green', isGreen);
            cell.querySelector('[data-action=red]').setAttribute('aria-pressed', String(isRed));
            cell.querySelector('[data-action=green]').setAttribute('aria-pressed', String(isGreen));
            cell.querySelector('[data-action=red]').classList.toggle('on', isRed);
            cell.querySelector('[data-action=green]').classList.toggle('on', isGreen);
        }
    }

    // Red and green tiles. The status only says that a flash runs, and its
    // phases are shorter than the status updates, so the tile shows the
    // flashed camera (from the log) blinking on its own for the whole flash.
    function renderTiles(status, flash, cfg) {
        const range = cfg ? cameraRange(cfg) : null;
        const paint = (tile, valueEl, noteEl, cam, colour) => {
            if (!tile) return;
            const flashing = status.flash_running && flash.colour === colour;
            if (flashing) cam = flash.cam;
            valueEl.textContent = camText(cam);
            tile.classList.toggle('live', cam > 0);
            tile.classList.toggle('off', !(cam > 0));
            tile.classList.toggle('flashing', flashing);
            let note = '';
            if (flashing) note = 'FLASHING';
            else if (cam > 0 && range && (cam < range.first || cam > range.last))
                note = 'outside camera range – units show nothing';
            else if (colour === 'green' && cfg && !cfg.send_preview) note = '“Send green” is off';
            else if (status.manual_mode) note = 'manual';
            if (noteEl) noteEl.textContent = note;
        };
        paint($('tile-red'), $('red-value'), $('red-note'), status.program, 'red');
        paint($('tile-green'), $('green-value'), $('green-note'), status.preview, 'green');
    }

    // The flash's colour and camera, from the newest flash line of the log.
    function flashFrom(entries, previous) {
        for (let i = entries.length - 1; i >= 0; i--) {
            const m = /^(Red|Green) tally flash started: camera (\d+)/.exec(entries[i].message || '');
            if (m) return { colour: m[1].toLowerCase(), cam: Number(m[2]) };
        }
        return previous;
    }

    // Digits set a camera red, Shift+digit green; letters for the rest.
    function installShortcuts(actions) {
        document.addEventListener('keydown', (e) => {
            if (e.ctrlKey || e.metaKey || e.altKey || e.repeat) return;
            const t = e.target;
            if (t && (t.isContentEditable || /^(INPUT|SELECT|TEXTAREA)$/.test(t.tagName))) return;
            const digit = /^(?:Digit|Numpad)([0-9])$/.exec(e.code);
            if (digit) {
                const cam = Number(digit[1]) || 10;
                actions.run(() => (e.shiftKey ? tally.green(cam) : tally.red(cam)));
                e.preventDefault();
                return;
            }
            const byKey = {
                KeyG: () => tally.greenOff(),
                KeyO: () => tally.allOff(),
                KeyA: () => tally.auto(),
                KeyF: () => (e.shiftKey ? tally.flashGreen() : tally.flashRed()),
                KeyM: actions.nextMe,
            };
            const action = byKey[e.code];
            if (action) {
                actions.run(action);
                e.preventDefault();
            }
        });
    }

    // ------------------------------------------------------------- the desk

    function desk() {
        let held = null; // the configuration record as the server holds it
        let status = null;
        let flash = { colour: 'red', cam: 0 };
        const dirty = new Set();
        const form = $('config-form');
        const fields = Array.from(form.querySelectorAll('[data-key]'));
        const logView = new LogView($('log'), $('btn-jump'));
        const tallyResult = $('bridge-result');

        async function run(action, resultEl, describe) {
            try {
                const answer = await action();
                if (describe) describe(answer);
                return answer;
            } catch (err) {
                setResult(resultEl || tallyResult, `Request failed: ${err.message}`, 'fail');
                return null;
            }
        }

        // ---- configuration form

        function fill(cfg, force) {
            for (const field of fields) {
                const key = field.dataset.key;
                if (!force && dirty.has(key)) continue;
                const value = cfg[key];
                if (field.type === 'checkbox') {
                    field.checked = !!value;
                } else if (field.tagName === 'SELECT') {
                    const text = String(value);
                    if (!Array.from(field.options).some((o) => o.value === text)) {
                        field.add(new Option(text, text));
                    }
                    field.value = text;
                } else {
                    field.value = value === null || value === undefined ? '' : String(value);
                }
            }
            if (force) {
                dirty.clear();
                fields.forEach((f) => f.closest('.field').classList.remove('dirty'));
            }
        }

        function fieldValue(field) {
            const key = field.dataset.key;
            if (field.type === 'checkbox') return field.checked;
            if (field.type === 'number' || key === 'me_index' || key === 'overlay_font_size') {
                const text = String(field.value).trim();
                if (!/^[+-]?\d+$/.test(text)) {
                    const label = form.querySelector(`label[for="${field.id}"]`);
                    throw new Error(`${label ? label.textContent : key}: enter a whole number`);
                }
                return parseInt(text, 10);
            }
            return field.tagName === 'SELECT' ? field.value : field.value.trim();
        }

        // The whole held record, extra keys included, with the operator's
        // edits laid over it: the server replaces the record as a whole.
        async function editedConfig() {
            const answer = await getJSON('/api/config');
            const cfg = Object.assign({}, answer.config);
            for (const field of fields) {
                if (dirty.has(field.dataset.key)) cfg[field.dataset.key] = fieldValue(field);
            }
            return cfg;
        }

        async function loadConfig(forceForm) {
            const answer = await getJSON('/api/config');
            held = answer.config || {};
            $('version').textContent = answer.version || '?';
            const list = $('ips');
            list.replaceChildren(...(answer.ips || []).map((ip) => new Option(ip, ip)));
            fill(held, forceForm);
            buildCamGrid($('cam-grid'), $('cam-grid-note'), held, run);
            if (status) {
                markCamGrid($('cam-grid'), status);
                renderTiles(status, flash, held);
            }
        }

        for (const field of fields) {
            const mark = () => {
                dirty.add(field.dataset.key);
                field.closest('.field').classList.add('dirty');
            };
            field.addEventListener('input', mark);
            field.addEventListener('change', mark);
        }

        const configResult = $('config-result');
        form.addEventListener('submit', async (e) => {
            e.preventDefault();
            let cfg;
            try {
                cfg = await editedConfig();
            } catch (err) {
                setResult(configResult, err.message, 'fail');
                return;
            }
            const wasRunning = status && status.running;
            setResult(configResult, 'Saving…');
            const answer = await run(() => post('/api/save', cfg), configResult);
            if (!answer) return;
            if (!answer.ok) {
                setResult(configResult, 'The configuration was not saved – see the event log', 'fail');
                return;
            }
            await run(() => loadConfig(true), configResult);
            setResult(configResult, wasRunning ? 'Saved – bridge restarted with the new settings' : 'Saved', 'ok');
        });

        $('btn-revert').addEventListener('click', () =>
            run(async () => {
                await loadConfig(true);
                setResult(configResult, 'Changes discarded');
            }, configResult)
        );

        // ---- bridge

        $('btn-start').addEventListener('click', async () => {
            let cfg;
            try {
                cfg = await editedConfig();
            } catch (err) {
                setResult(tallyResult, err.message, 'fail');
                return;
            }
            setResult(tallyResult, 'Starting…');
            const answer = await run(() => post('/api/start', cfg));
            if (!answer) return;
            if (answer.ok) setResult(tallyResult, 'Bridge started', 'ok');
            else setResult(tallyResult, 'Bridge did NOT start – see the event log', 'fail');
            await run(() => loadConfig(true));
        });

        $('btn-stop').addEventListener('click', () =>
            run(() => post('/api/stop'), null, () => setResult(tallyResult, 'Bridge stopped'))
        );

        $('btn-quit').addEventListener('click', async () => {
            if (!window.confirm('Quit Lumivex? The bridge stops and the units lose their tally.')) return;
            const answer = await run(() => post('/api/quit'));
            if (answer && answer.ok) setResult(tallyResult, 'Lumivex has quit – this page can be closed', 'fail');
        });

        // ---- tally

        $('btn-flash-red').addEventListener('click', () => run(tally.flashRed));
        $('btn-flash-green').addEventListener('click', () => run(tally.flashGreen));
        $('btn-green-off').addEventListener('click', () => run(tally.greenOff));
        $('btn-all-off').addEventListener('click', () => run(tally.allOff));
        $('btn-auto').addEventListener('click', () => run(tally.auto));

        const meSelect = $('me-select');
        meSelect.addEventListener('change', () => run(() => tally.setMe(Number(meSelect.value))));
        const nextMe = () => {
            const current = status ? status.active_me - 1 : Number(meSelect.value);
            return tally.setMe((current + 1) % 4);
        };
        installShortcuts({ run, nextMe });

        // ---- statistics

        const reportResult = $('report-result');
        $('btn-save-report').addEventListener('click', async () => {
            setResult(reportResult, 'Saving report…');
            const answer = await run(() => post('/api/stats/save'), reportResult);
            if (!answer) return;
            if (answer.ok) setResult(reportResult, `Report saved: ${answer.path}`, 'ok');
            else setResult(reportResult, `Report not saved: ${answer.error}`, 'fail');
        });
        $('btn-reset-stats').addEventListener('click', async () => {
            if (!window.confirm('Reset all airtime statistics?')) return;
            const answer = await run(() => post('/api/resetstats'), reportResult);
            if (answer) {
                setResult(reportResult, 'Statistics reset', 'ok');
                refreshStats();
            }
        });

        async function refreshStats() {
            let stats;
            try {
                stats = (await getJSON('/api/stats')).stats || {};
            } catch (err) {
                return; // the banner already tells the story
            }
            const rows = Object.entries(stats)
                .sort((a, b) => Number(a[0]) - Number(b[0]))
                .map(([cam, s]) => {
                    const tr = document.createElement('tr');
                    if (s.active) tr.className = 'active';
                    for (const text of [
                        `CAM ${cam}${s.active ? ' ● on air' : ''}`,
                        String(s.count),
                        duration(s.total_live),
                        duration(s.last),
                    ]) {
                        const td = document.createElement('td');
                        td.textContent = text;
                        tr.append(td);
                    }
                    return tr;
                });
            if (!rows.length) {
                const tr = document.createElement('tr');
                const td = document.createElement('td');
                td.colSpan = 4;
                td.textContent = 'No cuts yet';
                tr.append(td);
                rows.push(tr);
            }
            $('stats-body').replaceChildren(...rows);
        }

        // ---- status

        function renderStatus(s) {
            status = s;
            renderTiles(s, flash, held);
            markCamGrid($('cam-grid'), s);
            setContent($('st-running'), s.running ? pill('Running', 'yes') : pill('Stopped', 'no'));
            setContent(
                $('st-atem'),
                s.atem_connected
                    ? pill('Connected', 'yes')
                    : s.running
                      ? pill('Waiting', 'warn')
                      : pill('Not connected', 'no')
            );
            setContent($('st-session'), s.atem_session || '–');
            setContent(
                $('st-units'),
                pill(`${s.hollyland_clients} connected`, s.hollyland_clients > 0 ? 'yes' : s.running ? 'warn' : 'no')
            );
            setContent($('st-mode'), s.manual_mode ? pill('Manual', 'warn') : pill('Automatic', 'yes'));
            setContent($('st-flash'), s.flash_running ? pill('Flashing', 'bad') : 'Off');
            setContent($('st-me'), `M/E ${s.active_me}`);
            setContent($('st-uptime'), s.uptime);
            setContent($('st-atem-packets'), String(s.atem_packets));
            setContent($('st-hub-packets'), String(s.hollyland_packets));
            setContent($('st-udp-packets'), String(s.udp_packets));
            setContent($('st-last-udp'), s.last_udp || '–');
            $('btn-start').textContent = s.running ? 'Restart bridge' : 'Start bridge';
            if (document.activeElement !== meSelect) meSelect.value = String(s.active_me - 1);
            const meField = $('cfg-me_index');
            if (!dirty.has('me_index') && document.activeElement !== meField) meField.value = String(s.active_me - 1);
        }

        function onEvent(data) {
            const added = logView.update(data.logs || [], data.seq);
            flash = flashFrom(added, flash);
            if (added.some((e) => /^Configuration saved/.test(e.message || ''))) run(() => loadConfig(false));
            if (data.status) renderStatus(data.status);
        }

        async function resync() {
            await run(() => loadConfig(false));
            try {
                const logs = await getJSON('/api/logs');
                logView.reset(logs.logs || [], logs.seq);
                flash = flashFrom(logs.logs || [], flash);
            } catch (err) {
                /* the event stream fills the log as well */
            }
            refreshStats();
        }

        const live = new Live(Object.assign({ onEvent }, bannerHandlers(resync)));
        (async () => {
            await run(() => loadConfig(true));
            try {
                const logs = await getJSON('/api/logs');
                logView.reset(logs.logs || [], logs.seq);
                flash = flashFrom(logs.logs || [], flash);
            } catch (err) {
                /* filled by the stream */
            }
            try {
                renderStatus(await getJSON('/api/status'));
            } catch (err) {
                /* filled by the stream */
            }
            refreshStats();
            live.connect();
        })();
        setInterval(() => {
            if (!live.lost) refreshStats();
        }, 2000);
    }

    // ----------------------------------------------------- the touch page

    function manualPage() {
        let held = null;
        let status = null;
        let flash = { colour: 'red', cam: 0 };
        const result = $('manual-result');
        const seenSeq = { seq: -1 };

        async function run(action) {
            try {
                return await action();
            } catch (err) {
                setResult(result, `Request failed: ${err.message}`, 'fail');
                return null;
            }
        }

        async function loadConfig() {
            held = (await getJSON('/api/config')).config || {};
            buildCamGrid($('cam-grid'), $('cam-grid-note'), held, run);
            if (status) render(status);
        }

        function render(s) {
            status = s;
            renderTiles(s, flash, held);
            markCamGrid($('cam-grid'), s);
            setContent($('st-mode'), s.manual_mode ? pill('Manual', 'warn') : pill('Automatic', 'yes'));
            setContent($('st-running'), s.running ? pill('Bridge running', 'yes') : pill('Bridge stopped', 'no'));
            setContent($('st-me'), `M/E ${s.active_me}`);
        }

        $('btn-green-off').addEventListener('click', () => run(tally.greenOff));
        $('btn-all-off').addEventListener('click', () => run(tally.allOff));
        $('btn-auto').addEventListener('click', () => run(tally.auto));
        $('btn-flash-red').addEventListener('click', () => run(tally.flashRed));
        $('btn-flash-green').addEventListener('click', () => run(tally.flashGreen));
        installShortcuts({
            run,
            nextMe: () => tally.setMe(status ? status.active_me % 4 : 0),
        });

        const live = new Live(
            Object.assign(
                {
                    onEvent: (data) => {
                        const logs = data.logs || [];
                        if (seenSeq.seq >= 0 && data.seq !== seenSeq.seq) {
                            const fresh = logs.slice(-Math.max(0, Math.min(logs.length, data.seq - seenSeq.seq)));
                            flash = flashFrom(fresh, flash);
                            if (fresh.some((e) => /^Configuration saved/.test(e.message || ''))) run(loadConfig);
                        }
                        seenSeq.seq = data.seq;
                        if (data.status) render(data.status);
                    },
                },
                bannerHandlers(() => run(loadConfig))
            )
        );
        run(loadConfig).then(() => live.connect());
    }

    // ------------------------------------------------ the streaming overlay

    const TICKER_SPEED = { very_slow: 35, slow: 60, normal: 100, fast: 160, very_fast: 250 };

    function overlayPage() {
        const root = $('overlay');
        const track = $('ticker-track');
        const text = $('ticker-text');
        let speed = TICKER_SPEED.normal;
        let pending = '';
        let x = null;
        let last = performance.now();

        function applyConfig(cfg) {
            const size = [18, 24, 32, 40, 48, 64].includes(Number(cfg.overlay_font_size))
                ? Number(cfg.overlay_font_size)
                : 32;
            const position = ['top', 'middle', 'bottom'].includes(cfg.overlay_position) ? cfg.overlay_position : 'top';
            const speedName = TICKER_SPEED[cfg.overlay_speed] ? cfg.overlay_speed : 'normal';
            root.style.fontSize = `${size}px`;
            root.dataset.position = position;
            root.dataset.speed = speedName;
            // Scaled with the text so that every size reads at the same pace.
            speed = (TICKER_SPEED[speedName] * size) / 32;
            root.dataset.pxPerSecond = String(Math.round(speed));
        }

        async function loadConfig() {
            try {
                applyConfig((await getJSON('/api/config')).config || {});
            } catch (err) {
                /* keep the last settings */
            }
        }

        function render(s) {
            $('ov-red').textContent = camText(s.program);
            $('ov-red-box').classList.toggle('live', s.program > 0);
            $('ov-green').textContent = camText(s.preview);
            $('ov-green-box').classList.toggle('live', s.preview > 0);
            $('ov-green-box').hidden = !(s.preview > 0);
            root.classList.toggle('flashing', !!s.flash_running);
        }

        // The newest messages first; swapped in only when a pass ends, so the
        // text never jumps under the viewer's eyes.
        function tickerText(entries) {
            return entries
                .slice(-6)
                .reverse()
                .map((e) => `${e.time}  ${e.message}`)
                .join('     ·     ');
        }

        function frame(now) {
            const dt = Math.min(0.1, (now - last) / 1000);
            last = now;
            const width = track.clientWidth;
            if (x === null || x < -text.offsetWidth) {
                if (pending !== text.textContent) text.textContent = pending;
                x = width;
            }
            x -= speed * dt;
            text.style.transform = `translateX(${Math.round(x)}px)`;
            requestAnimationFrame(frame);
        }

        const live = new Live({
            onEvent: (data) => {
                pending = tickerText(data.logs || []);
                if (!text.textContent) text.textContent = pending;
                if (data.status) render(data.status);
            },
            onLost: () => root.classList.add('stale'),
            onBack: () => {
                root.classList.remove('stale');
                loadConfig();
            },
        });
        loadConfig().then(() => live.connect());
        setInterval(loadConfig, 5000);
        requestAnimationFrame(frame);
    }

    // ------------------------------------------------ the statistics overlay

    function statsPage() {
        const root = $('stats');
        const list = $('stats-bars');

        function applyConfig(cfg) {
            const size = ['small', 'medium', 'large'].includes(cfg.stats_size) ? cfg.stats_size : 'medium';
            const position = ['top-left', 'top-right', 'bottom-left', 'bottom-right'].includes(cfg.stats_position)
                ? cfg.stats_position
                : 'top-left';
            root.dataset.size = size;
            root.dataset.position = position;
        }

        async function refresh() {
            let stats;
            try {
                stats = (await getJSON('/api/stats')).stats || {};
                root.classList.remove('stale');
            } catch (err) {
                root.classList.add('stale');
                return;
            }
            const rows = Object.entries(stats).sort((a, b) => Number(a[0]) - Number(b[0]));
            const longest = Math.max(1, ...rows.map(([, s]) => Number(s.total_live) || 0));
            const items = rows.map(([cam, s]) => {
                const li = document.createElement('li');
                li.className = s.active ? 'active' : '';
                li.dataset.cam = cam;
                const name = document.createElement('span');
                name.className = 'name';
                name.textContent = `CAM ${cam}`;
                const bar = document.createElement('span');
                bar.className = 'bar';
                const fill = document.createElement('span');
                fill.className = 'fill';
                fill.style.width = `${Math.max(2, ((Number(s.total_live) || 0) / longest) * 100)}%`;
                bar.append(fill);
                const figures = document.createElement('span');
                figures.className = 'figures';
                figures.textContent = `${duration(s.total_live)} · ${s.count}×`;
                li.append(name, bar, figures);
                return li;
            });
            if (!items.length) {
                const li = document.createElement('li');
                li.className = 'empty';
                li.textContent = 'No airtime yet';
                items.push(li);
            }
            list.replaceChildren(...items);
        }

        async function loadConfig() {
            try {
                applyConfig((await getJSON('/api/config')).config || {});
            } catch (err) {
                /* keep the last settings */
            }
        }

        loadConfig().then(refresh);
        setInterval(refresh, 1000);
        setInterval(loadConfig, 5000);
    }

    const pages = { desk, manual: manualPage, overlay: overlayPage, stats: statsPage };
    const start = pages[document.body.dataset.page];
    if (start) start();
})();
