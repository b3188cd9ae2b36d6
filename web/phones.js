// The desk's Phones section: pair a phone with a camera (its link and QR code,
// shown once), the paired phones with when each was last seen, and revoking
// one or all. The list is read again every few seconds while the desk is open.
'use strict';

(function () {
    const { $, getJSON, post, setResult, clock } = window.Lumivex;
    const panel = $('phones-panel');
    if (!panel) return;
    const note = $('phones-note');
    const result = $('phone-result');
    const body = $('phones-table').tBodies[0];
    const REFRESH_MS = 3000;

    function seenText(phone) {
        if (phone.open > 0) return 'connected now';
        return phone.last_seen ? clock(phone.last_seen) : 'never';
    }

    function render(answer) {
        note.textContent = answer.enabled
            ? `Phones open their page on ${answer.ip}:${answer.port}. ${answer.phones.length} of ${answer.max} paired.`
            : 'Phone tally is off: turn it on under Configuration.';
        const rows = answer.phones.map((phone) => {
            const tr = document.createElement('tr');
            const button = document.createElement('button');
            button.type = 'button';
            button.textContent = 'Revoke';
            button.setAttribute('aria-label', `Revoke the phone of camera ${phone.camera}`);
            button.addEventListener('click', async () => {
                const answer = await post('/api/phones/revoke', { id: phone.id }).catch(() => null);
                setResult(result, answer && answer.ok ? `Phone of camera ${phone.camera} revoked` : 'Not revoked', answer && answer.ok ? 'ok' : 'fail');
                refresh();
            });
            for (const text of [`CAM ${phone.camera}`, clock(phone.created), seenText(phone)]) {
                const td = document.createElement('td');
                td.textContent = text;
                tr.append(td);
            }
            const td = document.createElement('td');
            td.append(button);
            tr.append(td);
            return tr;
        });
        body.replaceChildren(...rows);
        $('btn-phone-revoke-all').disabled = answer.phones.length === 0;
    }

    async function refresh() {
        try {
            render(await getJSON('/api/phones'));
        } catch (err) {
            /* the desk shows the lost link elsewhere */
        }
    }

    $('phone-pair-form').addEventListener('submit', async (e) => {
        e.preventDefault();
        const cam = parseInt($('phone-cam').value, 10);
        try {
            const answer = await post('/api/phones/pair', { cam });
            if (!answer.ok) {
                setResult(result, answer.error, 'fail');
                return;
            }
            $('phone-qr').src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(answer.qr_svg)}`;
            $('phone-url').href = answer.url;
            $('phone-url').textContent = answer.url;
            $('phone-link').hidden = false;
            setResult(result, `Phone paired with camera ${answer.camera}`, 'ok');
        } catch (err) {
            setResult(result, `Request failed: ${err.message}`, 'fail');
        }
        refresh();
    });

    $('btn-phone-revoke-all').addEventListener('click', async () => {
        if (!window.confirm('Revoke every paired phone? Their pages stop at once.')) return;
        const answer = await post('/api/phones/revoke_all', {}).catch(() => null);
        setResult(result, answer ? `${answer.revoked} phones revoked` : 'Not revoked', answer ? 'ok' : 'fail');
        $('phone-link').hidden = true;
        refresh();
    });

    refresh();
    setInterval(refresh, REFRESH_MS);
})();
