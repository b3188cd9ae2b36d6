// A paired phone's tally page. It reads its camera's state from the event
// stream beside it (the whole state on connect and at least once a second),
// shows "NOT LIVE" the moment that stream goes quiet or Lumivex says the tally
// cannot be trusted, and reconnects by itself. A refused stream means the
// pairing was revoked: the page then says so and stops.
'use strict';
(function () {
    const QUIET_LIMIT_MS = 3500; // three missed heartbeats: the link is lost
    const RETRY_MS = 1000;

    const body = document.body;
    const el = (id) => document.getElementById(id);
    const numberEl = el('cam-number');
    const nameEl = el('cam-name');
    const stateEl = el('state');
    const band = el('preview-band');
    const hideGreen = el('opt-hide-green');
    const vibrate = el('opt-vibrate');
    const wakeHint = el('wake-hint');

    let last = null;      // the last state received
    let wasRed = false;
    let unpaired = false;

    // The operator's choices stay with this phone.
    function option(input, key) {
        try { input.checked = localStorage.getItem(key) === '1'; } catch (e) { /* private mode */ }
        input.addEventListener('change', () => {
            try { localStorage.setItem(key, input.checked ? '1' : '0'); } catch (e) { /* ignore */ }
            render();
        });
    }
    option(hideGreen, 'lumivex.phone.hideGreen');
    option(vibrate, 'lumivex.phone.vibrate');

    function render() {
        const s = last;
        const live = !!(s && s.live) && !unpaired;
        const red = live && s.program;
        const green = live && s.preview && !hideGreen.checked;
        body.className = unpaired ? 'unpaired' : !live ? 'not-live' : red ? 'program' : green ? 'preview' : 'clear';
        if (live && s.flash) body.classList.add('flash');
        band.hidden = !(red && green);
        if (s) {
            numberEl.textContent = String(s.camera);
            nameEl.textContent = s.name || s.short_name || '';
            document.title = `Camera ${s.camera} – Lumivex tally`;
        }
        let text = '';
        if (unpaired) text = 'unpaired';
        else if (!live) text = 'NOT LIVE';
        else if (red) text = 'ON AIR';
        else if (green) text = 'PREVIEW';
        if (live && s.manual && text) text += ' · MANUAL';
        else if (live && s.manual) text = 'MANUAL';
        if (live && s.flash) text = 'FLASH';
        if (stateEl.textContent !== text) stateEl.textContent = text;
        if (red && !wasRed && vibrate.checked && navigator.vibrate) navigator.vibrate([200, 100, 200]);
        wasRed = red;
    }

    function lost() {
        if (last) last = Object.assign({}, last, { live: false });
        render();
    }

    function handle(block) {
        let type = 'message';
        let data = '';
        for (const line of block.split('\n')) {
            if (line.startsWith('event:')) type = line.slice(6).trim();
            else if (line.startsWith('data:')) data += line.slice(5).trimStart();
        }
        if (type === 'unpaired') {
            unpaired = true;
            render();
            return;
        }
        try { last = JSON.parse(data); } catch (e) { return; }
        render();
    }

    async function follow() {
        const controller = new AbortController();
        let timer = null;
        const quiet = () => {
            clearTimeout(timer);
            timer = setTimeout(() => { lost(); controller.abort(); }, QUIET_LIMIT_MS);
        };
        try {
            quiet();
            const res = await fetch('events', { cache: 'no-store', signal: controller.signal });
            if (res.status === 403) {
                unpaired = true;
                render();
                return false;
            }
            if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
            const reader = res.body.getReader();
            const decoder = new TextDecoder();
            let buffer = '';
            for (;;) {
                const { value, done } = await reader.read();
                if (done) break;
                quiet();
                buffer += decoder.decode(value, { stream: true });
                let end;
                while ((end = buffer.indexOf('\n\n')) >= 0) {
                    handle(buffer.slice(0, end));
                    buffer = buffer.slice(end + 2);
                }
                if (unpaired) return false;
            }
        } catch (e) {
            // Lost or refused link: shown below, then tried again.
        } finally {
            clearTimeout(timer);
        }
        lost();
        return true;
    }

    async function run() {
        while (await follow())
            await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
    }

    // The screen stays on while the page is shown; where the browser will not
    // keep it on, a hint says so.
    let wakeLock = null;
    async function keepAwake() {
        if (document.visibilityState !== 'visible' || wakeLock) return;
        try {
            if (!('wakeLock' in navigator)) throw new Error('no Wake Lock');
            wakeLock = await navigator.wakeLock.request('screen');
            wakeHint.hidden = true;
            wakeLock.addEventListener && wakeLock.addEventListener('release', () => { wakeLock = null; });
        } catch (e) {
            wakeLock = null;
            wakeHint.hidden = false;
        }
    }
    document.addEventListener('visibilitychange', keepAwake);
    // Some browsers grant the lock only after a touch.
    document.addEventListener('click', keepAwake);

    render();
    keepAwake();
    run();
})();
