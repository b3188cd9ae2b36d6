// Lumivex operator pages: what the pages share (requests, the live
// connection, whether the tally shown is live, camera names, the tally tiles
// and buttons, the event log), exported as window.Lumivex. Each page (the
// control desk at /, the touch page at /manual, the overlays at /overlay and
// /stats) keeps its own code in a script beside its markup.
'use strict';

(function () {
    // ---------------------------------------------------------------- helpers

    const $ = (id) => document.getElementById(id);

    async function getJSON(path) {
        const res = await fetch(path, { cache: 'no-store' });
        if (!res.ok) throw new Error(`${path} answered HTTP ${res.status}`);
        return res.json();
    }

    // Same-origin POST with a JSON body. A refused value comes back as HTTP 400
    // with {"ok": false, "error": ..., "field": ...}: that is an answer too.
    async function post(path, body) {
        const res = await fetch(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body === undefined ? {} : body),
            cache: 'no-store',
        });
        let answer = null;
        try {
            answer = await res.json();
        } catch (err) {
            /* not JSON: judged by the status below */
        }
        if (res.ok && answer) return answer;
        if (res.status === 400 && answer && answer.ok === false) return answer;
        throw new Error(`${path} answered HTTP ${res.status}`);
    }

    // "3 · Wide" where the switcher named the input, "CAM 3" where not.
    function camText(cam, names) {
        if (!(cam > 0)) return 'OFF';
        const name = names && names[String(cam)];
        const label = name && String(name.long || name.short || '').trim();
        return label ? `${cam} · ${label}` : `CAM ${cam}`;
    }

    // The cameras a keyer, SuperSource box or transition puts on an output
    // besides its bus camera: the status's "on_air" (or "on_preview") less
    // `bus`. Older programs send neither list.
    function alsoShown(status, colour, bus) {
        const list = status[colour === 'red' ? 'on_air' : 'on_preview'];
        return Array.isArray(list) ? list.filter((cam) => cam > 0 && cam !== bus) : [];
    }

    function alsoText(cams, names) {
        return cams.length ? `+ ${cams.map((cam) => camText(cam, names)).join(', ')} (key/transition)` : '';
    }

    function duration(seconds) {
        const s = Math.max(0, Math.floor(Number(seconds) || 0));
        const h = Math.floor(s / 3600);
        const m = Math.floor((s % 3600) / 60);
        const pad = (n) => String(n).padStart(2, '0');
        return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${pad(m)}:${pad(s % 60)}`;
    }

    // Local time of day of an epoch time in seconds.
    function clock(epochSeconds) {
        const d = new Date(epochSeconds * 1000);
        const pad = (n) => String(n).padStart(2, '0');
        return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    }

    // "4 s", "3 min", "2 h 5 min": how long ago, for a glance.
    function age(seconds) {
        const s = Math.max(0, Math.floor(seconds));
        if (s < 60) return `${s} s`;
        if (s < 3600) return `${Math.floor(s / 60)} min`;
        return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
    }

    const nowSeconds = () => Date.now() / 1000;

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

    // Follows "/events". The server sends at least one event per second, so
    // three silent seconds mean the program is gone even when no error fired
    // (a frozen or killed process leaves no clean close behind).
    const SILENCE_MS = 3000;

    class Live {
        constructor({ onEvent, onLost, onBack }) {
            this.onEvent = onEvent;
            this.onLost = onLost || (() => {});
            this.onBack = onBack || (() => {});
            this.source = null;
            this.lost = false;
            this.lastBeat = Date.now();
            this.lastEventAt = Date.now(); // when the page last heard from the program
            this.retryTimer = null;
            setInterval(() => {
                if (this.source && Date.now() - this.lastBeat > SILENCE_MS) this.drop();
            }, 250);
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
                this.lastEventAt = Date.now();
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

    // ------------------------------------------------ is the tally live?

    // Decides whether the tally a page shows is what the units show now. When
    // it is not, it says what is lost and since when: from the status's own
    // time stamps where the program sends them, else from the moment this page
    // saw the change (a page opened into the condition saw none, and says so).
    class TallyTrust {
        constructor() {
            this.firstSeen = new Map();
        }

        // When this page saw the condition begin; null when it never saw it absent.
        _seen(key, active) {
            if (!active) {
                this.firstSeen.set(key, undefined);
                return;
            }
            if (this.firstSeen.get(key) === undefined)
                this.firstSeen.set(key, this.firstSeen.has(key) ? nowSeconds() : null);
        }

        // connection: { lost, lastEventAt (ms) }; cfg may be null while unknown.
        judge(status, cfg, connection) {
            if (connection && connection.lost) {
                // What the program does now is unknown, so nothing else is judged.
                return {
                    live: false,
                    kind: 'connection',
                    what: `Connection to Lumivex lost since ${clock(connection.lastEventAt / 1000)}`,
                    detail: 'the program is not answering; the tally shown is not live. Reconnecting…',
                };
            }
            const stopped = !status.running;
            const vmix = !!cfg && cfg.tally_source === 'vmix';
            const obs = !!cfg && cfg.tally_source === 'obs';
            const sourceUsed = !cfg || vmix || obs || cfg.atem_enabled !== false;
            const unlinked = status.running && sourceUsed && !status.atem_connected;
            this._seen('stopped', stopped);
            this._seen('unlinked', unlinked);

            if (stopped) {
                const has = 'running_changed_at' in status;
                const at = has ? status.running_changed_at : this.firstSeen.get('stopped');
                let what = 'Bridge not running';
                if (typeof at === 'number') what = `Bridge stopped since ${clock(at)}`;
                else if (has) what = 'Bridge not started';
                return { live: false, kind: 'stopped', what, detail: 'the units get no tally' };
            }
            if (unlinked) {
                // On a lost link the program stamps the last datagram heard; a
                // link that never came up in this run has heard nothing since the start.
                const stamps = [status.atem_changed_at, status.running_changed_at].filter(
                    (t) => typeof t === 'number'
                );
                const seenAt = this.firstSeen.get('unlinked');
                const link = vmix ? 'vMix link' : obs ? 'OBS link' : 'Switcher link';
                let what = vmix ? 'No vMix link' : obs ? 'No OBS link' : 'No switcher link';
                if (stamps.length) what = `${link} lost: no data since ${clock(Math.max(...stamps))}`;
                else if (typeof seenAt === 'number') what = `${link} lost since ${clock(seenAt)}`;
                // Manual tally does not come from the switcher: it stays live.
                return {
                    live: !!status.manual_mode,
                    kind: 'switcher',
                    what,
                    detail: status.manual_mode
                        ? `manual tally only, cuts ${vmix ? 'in vMix' : obs ? 'in OBS' : 'on the switcher'} do not reach the units`
                        : 'the tally shown is not live',
                };
            }
            return { live: true, kind: '', what: '', detail: '' };
        }
    }

    function renderBanner(el, trust) {
        if (!el) return;
        const text = trust.what ? `${trust.what} – ${trust.detail}` : '';
        el.hidden = !text;
        el.dataset.kind = trust.kind;
        if (el.textContent !== text) el.textContent = text;
    }

    // -------------------------------------------------------------- flash

    // The flash in progress: its colour and camera from the status. A flash
    // blinks its colour between the camera and 0, so the status's "program"
    // or "preview" cannot name it; "flash_camera" does. Where it is missing,
    // the camera is the colour's last one seen lit.
    class FlashWatch {
        constructor() {
            this.colour = '';
            this.cam = 0;
            this.before = { red: 0, green: 0 };
        }

        update(status) {
            const values = { red: status.program, green: status.preview };
            const colour = status.flash_colour === 'red' || status.flash_colour === 'green' ? status.flash_colour : '';
            if (!colour) {
                this.before = values;
                this.colour = '';
                this.cam = 0;
                return;
            }
            if (colour !== this.colour) this.cam = 0;
            this.colour = colour;
            const named = Number(status.flash_camera) || 0;
            if (named > 0) this.cam = named;
            else if (values[colour] > 0) this.cam = values[colour];
            else if (!this.cam) this.cam = this.before[colour] || 0;
        }
    }

    // ---------------------------------------------------- tally tiles

    // Red and green tiles. A flash's phases are shorter than the status
    // updates, so a flashing tile shows the flashed camera blinking on its own.
    // Tally that is not live is struck through on grey, never red or green.
    function renderTiles(view) {
        const { status, flash, cfg, trust } = view;
        const names = status.camera_names;
        const range = cfg ? cameraRange(cfg) : null;
        const paint = (colour, cam) => {
            const tile = $(`tile-${colour}`);
            if (!tile) return;
            const flashing = trust.live && flash.colour === colour;
            if (flashing && flash.cam > 0) cam = flash.cam;
            // Unchanged text is left alone: the tiles are live regions.
            const value = $(`${colour}-value`);
            const text = camText(cam, names);
            if (value.textContent !== text) {
                value.textContent = text;
                value.title = text;
            }
            tile.classList.toggle('live', trust.live && cam > 0);
            tile.classList.toggle('off', !(cam > 0));
            tile.classList.toggle('stale', !trust.live);
            tile.classList.toggle('manual', trust.live && !!status.manual_mode);
            tile.classList.toggle('flashing', flashing);
            let note = '';
            if (!trust.live) note = 'NOT LIVE';
            else if (flashing) note = 'FLASHING';
            else if (cam > 0 && range && (cam < range.first || cam > range.last))
                note = 'outside camera range – units show nothing';
            else if (colour === 'green' && cfg && !cfg.send_preview) note = '“Send green” is off';
            else if (status.manual_mode) note = 'MANUAL';
            const noteEl = $(`${colour}-note`);
            if (noteEl.textContent !== note) noteEl.textContent = note;
            // The units show the bus camera only; the rest of the set is
            // named under it. A flash shows its own camera alone.
            const also = $(`${colour}-also`);
            if (also) {
                const alsoLine = flashing ? '' : alsoText(alsoShown(status, colour, cam), names);
                if (also.textContent !== alsoLine) also.textContent = alsoLine;
                also.hidden = !alsoLine;
            }
        };
        paint('red', status.program);
        paint('green', status.preview);
        // Only a running bridge's manual mode matters to the units.
        const bar = $('manual-bar');
        if (bar) bar.hidden = !(status.manual_mode && (trust.kind === '' || trust.kind === 'switcher'));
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
            name.textContent = camText(cam, null);
            const button = (action, label, send) => {
                const b = document.createElement('button');
                b.type = 'button';
                b.className = action;
                b.textContent = label;
                b.dataset.action = action;
                b.setAttribute('aria-label', `Camera ${cam} ${action}`);
                b.setAttribute('aria-pressed', 'false');
                b.addEventListener('click', () => run(() => send(cam)));
                return b;
            };
            cell.append(name, button('red', 'Red', tally.red), button('green', 'Green', tally.green));
            cells.push(cell);
        }
        grid.replaceChildren(...cells);
        if (note) {
            note.hidden = shownLast === last;
            note.textContent = `Cameras ${shownLast + 1} to ${last} are not shown; use the digit keys or the UDP port.`;
        }
    }

    // Marks each camera's tally in the grid; tally that is not live keeps its
    // place but loses its colour, as on the tiles.
    function markCamGrid(grid, status, live) {
        if (!grid) return;
        grid.classList.toggle('stale', !live);
        for (const cell of grid.children) {
            const cam = Number(cell.dataset.cam);
            const name = cell.querySelector('.cam-name');
            const text = camText(cam, status.camera_names);
            if (name.textContent !== text) {
                name.textContent = text;
                name.title = text;
            }
            for (const [action, on] of [
                ['red', status.program === cam],
                ['green', status.preview === cam],
            ]) {
                const b = cell.querySelector(`[data-action=${action}]`);
                b.setAttribute('aria-pressed', String(live && on));
                b.classList.toggle('on', live && on);
                // On air through a keyer or transition: framed, marked keyed,
                // but its button is not the bus's.
                const keyed = !on && alsoShown(status, action, 0).includes(cam);
                cell.classList.toggle(`is-${action}`, on || keyed);
                cell.classList.toggle(`keyed-${action}`, keyed);
            }
            const keyedNote = cell.classList.contains('keyed-red') ? 'on air through a key or transition' : '';
            if (cell.title !== keyedNote) cell.title = keyedNote;
        }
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

    // The tally source as the pages name it: the switcher, vMix or OBS.
    function sourceName(cfg) {
        if (cfg && cfg.tally_source === 'obs') return 'OBS';
        return cfg && cfg.tally_source === 'vmix' ? 'vMix' : 'Switcher';
    }

    // The tally source's side of the status, as a pill.
    function switcherPill(status, cfg, long) {
        const name = sourceName(cfg);
        if (cfg && name === 'Switcher' && cfg.atem_enabled === false)
            return pill(long ? 'Switcher not used' : 'Not used', 'no');
        if (status.atem_connected) return pill(long ? `${name} connected` : 'Connected', 'yes');
        if (status.running) return pill(long ? `${name} not connected` : 'Not connected', 'bad');
        return pill(long ? `${name} idle` : 'Idle', 'no');
    }

    // Everything a tally page tracks between events, and how it repaints.
    // `extra` paints the page's own parts after the shared ones.
    function tallyView(extra) {
        const view = {
            status: null,
            cfg: null,
            flash: new FlashWatch(),
            judge: new TallyTrust(),
            trust: { live: true, kind: '' },
            live: null,
            render() {
                if (!view.status) return;
                const connection = view.live && { lost: view.live.lost, lastEventAt: view.live.lastEventAt };
                view.trust = view.judge.judge(view.status, view.cfg, connection);
                renderBanner($('stale-banner'), view.trust);
                // Status and markers from before the loss are history, not state.
                document.body.classList.toggle('disconnected', view.trust.kind === 'connection');
                renderTiles(view);
                markCamGrid($('cam-grid'), view.status, view.trust.live);
                if (extra) extra(view);
            },
            setStatus(status) {
                view.status = status;
                view.flash.update(status);
                view.render();
            },
        };
        return view;
    }

    // ---------------------------------------------------------- event log

    const LEVEL_TEXT = { info: 'INFO', success: 'OK', warn: 'WARN', error: 'ERROR', udp: 'UDP' };
    const LOG_LIMIT = 600;
    // A unit's keep-alive line, told by its kind rather than its text.
    const isPing = (entry) => entry.kind === 'ping';

    // The log list follows the newest entry only while the operator is at the
    // bottom; scrolled back, the view stays where it is and a button offers
    // the way back down. Hidden levels are hidden by class, so changing the
    // filter never rebuilds the list.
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

        // Shows or hides one kind of line ("info" ... "udp", or "ping").
        show(kind, visible) {
            const follow = this.atBottom();
            this.list.classList.toggle(`hide-${kind}`, !visible);
            if (follow) this.scrollToEnd();
        }

        item(entry) {
            const level = String(entry.level || 'info');
            const li = document.createElement('li');
            li.className = `level-${level.replace(/[^a-z0-9_-]/gi, '')}`;
            if (isPing(entry)) li.classList.add('ping');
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
            this.list.replaceChildren(...entries.slice(-LOG_LIMIT).map((e) => this.item(e)));
            this.seq = seq;
            this.scrollToEnd();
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
            else if (added.some((e) => this.visible(e))) this.showJump(true);
            return added;
        }

        visible(entry) {
            const hidden = (kind) => this.list.classList.contains(`hide-${kind}`);
            return !hidden(entry.level) && !(isPing(entry) && hidden('ping'));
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

    // The filter's boxes: every level shown and pings hidden unless the
    // operator chose otherwise on this browser before.
    function installLogFilter(form, logView) {
        if (!form) return;
        const KEY = 'lumivex.logFilter';
        let saved = {};
        try {
            saved = JSON.parse(localStorage.getItem(KEY) || '{}') || {};
        } catch (err) {
            saved = {};
        }
        for (const box of form.querySelectorAll('input[data-show]')) {
            const kind = box.dataset.show;
            if (typeof saved[kind] === 'boolean') box.checked = saved[kind];
            logView.show(kind, box.checked);
            box.addEventListener('change', () => {
                logView.show(kind, box.checked);
                saved[kind] = box.checked;
                try {
                    localStorage.setItem(KEY, JSON.stringify(saved));
                } catch (err) {
                    /* private mode: the choice lasts for this page */
                }
            });
        }
    }

    // ------------------------------------------------------------ exports

    // Each page's own code, beside its markup, takes what it needs from here.
    window.Lumivex = {
        $,
        getJSON,
        post,
        camText,
        alsoShown,
        alsoText,
        duration,
        clock,
        age,
        nowSeconds,
        setResult,
        pill,
        setContent,
        Live,
        TallyTrust,
        FlashWatch,
        tally,
        buildCamGrid,
        installShortcuts,
        switcherPill,
        sourceName,
        tallyView,
        LogView,
        installLogFilter,
    };
})();
