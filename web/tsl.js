// The desk's TSL UMD section: the destinations table and the display address
// of each camera. Each table edits a hidden field of the configuration form
// (its value the JSON of its key), so saving, discarding and the marks of
// unsaved changes work as for every other field.
'use strict';

(function () {
    const $ = (id) => document.getElementById(id);
    const destField = $('cfg-tsl_destinations');
    const addrField = $('cfg-tsl_addresses');
    if (!destField || !addrField) return;
    const destBody = $('tsl-destinations').tBodies[0];
    const addrBody = $('tsl-addresses').tBodies[0];
    // More rows than a desk can show sensibly; the record keeps the rest.
    const MAX_CAMERA_ROWS = 128;
    const MAX_DESTINATIONS = 16;

    function parsed(field, fallback) {
        try {
            const value = JSON.parse(field.value);
            return value === null || value === undefined ? fallback : value;
        } catch (err) {
            return fallback;
        }
    }

    // A new value for a hidden field, marked as an edit of the operator's.
    function edited(field, value) {
        field.value = JSON.stringify(value);
        field.dispatchEvent(new Event('input'));
    }

    function cell(child) {
        const td = document.createElement('td');
        td.append(child);
        return td;
    }

    function input(type, value, label, attrs = {}) {
        const el = document.createElement('input');
        el.type = type;
        el.value = value === undefined || value === null ? '' : String(value);
        el.setAttribute('aria-label', label);
        for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
        return el;
    }

    function select(options, value, label) {
        const el = document.createElement('select');
        for (const [v, text] of options) el.add(new Option(text, v));
        el.value = value;
        el.setAttribute('aria-label', label);
        return el;
    }

    // A number as typed, or the text itself: the program refuses it by name.
    function numberOrText(text) {
        const t = text.trim();
        return /^\d+$/.test(t) ? parseInt(t, 10) : t;
    }

    // ---- destinations

    function readDestinations() {
        return Array.from(destBody.rows).map((row) => {
            const [ip, port, protocol, transport, screen] = row.querySelectorAll('input, select');
            return {
                ip: ip.value.trim(),
                port: numberOrText(port.value),
                protocol: protocol.value,
                transport: transport.value,
                screen: numberOrText(screen.value) || 0,
            };
        });
    }

    function destinationRow(d, n) {
        const row = destBody.insertRow();
        const ip = input('text', d.ip, `Destination ${n}: address`, { list: 'ips', spellcheck: 'false' });
        const port = input('number', d.port, `Destination ${n}: port`, { min: 1, max: 65535, step: 1 });
        const protocol = select([['3.1', 'TSL 3.1'], ['5.0', 'TSL 5.0']], d.protocol || '5.0',
            `Destination ${n}: protocol`);
        const transport = select([['udp', 'UDP'], ['tcp', 'TCP']], d.transport || 'udp',
            `Destination ${n}: transport`);
        const screen = input('number', d.screen || 0, `Destination ${n}: screen (TSL 5.0)`, {
            min: 0,
            max: 65535,
            step: 1,
        });
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = 'Remove';
        remove.setAttribute('aria-label', `Remove destination ${n}`);
        const sync = () => {
            screen.disabled = protocol.value !== '5.0'; // 3.1 has no screens
            edited(destField, readDestinations());
        };
        for (const el of [ip, port, protocol, transport, screen]) {
            el.addEventListener('input', sync);
            el.addEventListener('change', sync);
        }
        remove.addEventListener('click', () => {
            row.remove();
            edited(destField, readDestinations());
            renderDestinations();
        });
        screen.disabled = protocol.value !== '5.0';
        for (const el of [ip, port, protocol, transport, screen, remove]) row.append(cell(el));
    }

    function renderDestinations() {
        const list = parsed(destField, []);
        destBody.replaceChildren();
        (Array.isArray(list) ? list : []).forEach((d, i) => destinationRow(d || {}, i + 1));
        $('tsl-add').disabled = destBody.rows.length >= MAX_DESTINATIONS;
    }

    $('tsl-add').addEventListener('click', () => {
        const list = readDestinations();
        list.push({ ip: '', port: 8900, protocol: '5.0', transport: 'udp', screen: 0 });
        edited(destField, list);
        renderDestinations();
        destBody.rows[destBody.rows.length - 1].querySelector('input').focus();
    });

    // ---- display address per camera

    function cameraRange() {
        const first = Math.max(1, parseInt($('cfg-input_first').value, 10) || 1);
        const last = Math.max(first, parseInt($('cfg-input_last').value, 10) || first);
        return [first, Math.min(last, first + MAX_CAMERA_ROWS - 1)];
    }

    function renderAddresses() {
        const table = parsed(addrField, {});
        const [first, last] = cameraRange();
        addrBody.replaceChildren();
        for (let cam = first; cam <= last; cam++) {
            const row = addrBody.insertRow();
            row.append(cell(document.createTextNode(`Camera ${cam}`)));
            const own = table[String(cam)];
            // Empty: the camera's own number.
            const field = input('number', own === undefined ? '' : own, `Camera ${cam}: display address`, {
                min: 0,
                max: 65534,
                step: 1,
                placeholder: String(cam),
            });
            field.dataset.camera = String(cam);
            const sync = () => {
                const next = parsed(addrField, {});
                const text = field.value.trim();
                if (text === '' || parseInt(text, 10) === cam) delete next[String(cam)];
                else next[String(cam)] = numberOrText(text);
                edited(addrField, next);
            };
            field.addEventListener('input', sync);
            field.addEventListener('change', sync);
            row.append(cell(field));
        }
    }

    destField.addEventListener('lumivex:filled', renderDestinations);
    addrField.addEventListener('lumivex:filled', renderAddresses);
    // While typing, not on leaving the field: a table that grew when the
    // operator clicks Save would move the button away under the click.
    for (const id of ['cfg-input_first', 'cfg-input_last']) $(id).addEventListener('input', renderAddresses);
})();
