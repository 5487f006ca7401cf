// The pages under their Content-Security-Policy, in Chromium against the real server: every page
// carries the one policy, whose script hash is the sign-in page's inline script as sent; nothing
// the pages do is refused by it (no securitypolicyviolation event, no console report); and no
// element carries an inline event handler, neither in the pages as sent nor in the markup the
// dashboard script generates (rows, results, menus, strips, progress).

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { baseUrl, newPage, operator, signIn, startStack } from './harness.mjs';

let stack;

before(async () => {
    stack = await startStack('content-policy', (db, upstream) => {
        db.addChannels([
            { id: 1, name: 'qaf ok', status: 1, base_url: `${upstream.baseUrl}/ok`, models: 'gpt-4o,gpt-4o-mini' },
            { id: 2, name: 'kje fail', status: 1, base_url: `${upstream.baseUrl}/fail` },
            { id: 3, name: 'team off', status: 2, base_url: `${upstream.baseUrl}/ok` },
            { id: 4, name: 'plain auto', status: 3, base_url: `${upstream.baseUrl}/ok` },
        ]);
    });
});

after(async () => {
    await stack?.close();
});

// The policy every page must carry, for a sign-in page whose inline script is `script`.
function policyFor(script) {
    const hash = crypto.createHash('sha256').update(script, 'utf8').digest('base64');
    return (
        `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self' 'unsafe-inline'; ` +
        "img-src 'self' data:; worker-src 'self'; connect-src 'self'; base-uri 'none'; " +
        "form-action 'self'; frame-ancestors 'none'"
    );
}

// The policy as the sign-in page's own script demands it (fetched without a session).
async function expectedPolicy() {
    const response = await fetch(`${baseUrl}/login`);
    const page = await response.text();
    const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1, 'the sign-in page has one inline script');
    return policyFor(scripts[0][1]);
}

// A tab that records what the policy refuses: securitypolicyviolation events of the page, and
// console reports of refusals (also from a worker), and uncaught errors.
async function watchedPage() {
    const page = await newPage(stack.context);
    page.refusals = [];
    page.errors = [];
    await page.exposeFunction('recordRefusal', (what) => page.refusals.push(what));
    await page.addInitScript(() => {
        document.addEventListener('securitypolicyviolation', (event) =>
            window.recordRefusal(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`)
        );
    });
    const report = (message) => {
        if (/Content Security Policy|Refused to/i.test(message.text())) {
            page.refusals.push(message.text());
        }
    };
    page.on('console', report);
    page.on('worker', (worker) => worker.on('console', report));
    page.on('pageerror', (error) => page.errors.push(String(error)));
    return page;
}

// Every attribute whose name starts with "on", as "tag#id attribute", in the live document.
function inlineHandlers(page) {
    return page.evaluate(() =>
        [...document.querySelectorAll('*')].flatMap((el) =>
            [...el.attributes]
                .filter((a) => a.name.toLowerCase().startsWith('on'))
                .map((a) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} ${a.name}`)
        )
    );
}

async function assertClean(page, when) {
    assert.deepEqual(await inlineHandlers(page), [], `inline handlers ${when}`);
    assert.deepEqual(page.refusals, [], `refused by the policy ${when}`);
    assert.deepEqual(page.errors, [], `script errors ${when}`);
}

describe('sign-in page', () => {
    test('carries the policy; its inline script runs under it and signs in', async () => {
        await stack.context.clearCookies();
        const policy = await expectedPolicy();
        const page = await watchedPage();
        const response = await page.goto(`${baseUrl}/login`);
        assert.equal(response.headers()['content-security-policy'], policy);
        await assertClean(page, 'on the sign-in page');

        // The form is sent by the inline script (the browser's own submission would stay here).
        await page.fill('#username', operator.username);
        await page.fill('#password', operator.password);
        // The success message shows for half a second before the page moves on: watched as it
        // changes, so that a loaded machine cannot miss it between two polls.
        const success = page.evaluate(
            () =>
                new Promise((resolve) => {
                    const message = document.getElementById('message');
                    new MutationObserver(() => {
                        if (message.classList.contains('success')) {
                            resolve(message.textContent);
                        }
                    }).observe(message, { attributes: true, childList: true, characterData: true, subtree: true });
                })
        );
        await page.click('button[type=submit]');
        assert.equal(await success, '登录成功，正在跳转...');
        await page.waitForURL(`${baseUrl}/dashboard`);
        assert.deepEqual(page.refusals, []);
        await page.close();
    });
});

describe('dashboard', () => {
    test('carries the policy; its modules, its worker and its generated markup need no exception', async () => {
        await signIn(stack.context);
        const policy = await expectedPolicy();
        const page = await watchedPage();
        const scripts = [];
        page.on('response', (r) => {
            if (new URL(r.url()).pathname.startsWith('/static/js/')) {
                scripts.push({ path: new URL(r.url()).pathname, type: r.headers()['content-type'], status: r.status() });
            }
        });
        const workers = [];
        page.on('worker', (worker) => workers.push(new URL(worker.url()).pathname));

        const response = await page.goto(`${baseUrl}/dashboard`);
        assert.equal(response.headers()['content-security-policy'], policy);
        await page.waitForSelector('#channel-row-1');
        await assertClean(page, 'after the first rendering');

        // The entry and the modules it imports, each served as JavaScript.
        const paths = scripts.map((s) => s.path);
        assert.ok(paths.includes('/static/js/dashboard.js'), paths.join(' '));
        assert.ok(paths.some((p) => p.startsWith('/static/js/dashboard/')), paths.join(' '));
        for (const s of scripts) {
            assert.equal(s.status, 200, s.path);
            assert.equal(s.type, 'text/javascript; charset=utf-8', s.path);
        }

        // The functions the page has always offered are still callable by name.
        const globals = await page.evaluate(() =>
            [
                'switchTab', 'refreshChannels', 'logout', 'clearTestResults', 'toggleStatus', 'testChannel',
                'getChannelTags', 'getPrimaryTag', 'loadChannels', 'filterChannels', 'groupChannelsByTag',
                'renderChannels', 'renderChannelRow', 'getStatusBadge', 'getStatusButton', 'addTestResult',
                'updateStats', 'showSuccess', 'showError', 'escapeHtml', 'testAllShown', 'testSelected',
                'setSelectedStatus', 'clearSelection', 'stopBatchTest', 'closeBatchProgress',
            ].filter((name) => typeof window[name] !== 'function')
        );
        assert.deepEqual(globals, []);

        // Every kind of row: all tabs, then all channels at once.
        for (const tab of ['禁用', '自动禁用', '全部']) {
            await page.click(`.tab-btn:text-is("${tab}")`);
            assert.deepEqual(await page.$$eval('.tab-btn.active', (b) => b.map((e) => e.textContent)), [tab]);
        }
        assert.equal(await page.$$eval('#channelTableBody .channel-row', (rows) => rows.length), 4);
        await assertClean(page, 'with every row shown');

        // Results entries, a chosen model, a selection and a batch's progress bar.
        await page.click('#test-btn-1');
        await page.waitForSelector('.test-result-item.success[data-channel-id="1"]');
        await page.click('#test-btn-2');
        await page.waitForSelector('.test-result-item.error[data-channel-id="2"]');
        await page.click('#channel-row-1 .model-btn');
        await page.waitForSelector('#modelMenu:not([hidden])');
        await assertClean(page, 'with the model menu open');
        await page.click('#modelMenu [data-model="gpt-4o-mini"]');
        await page.click('#channel-row-3 .row-check');
        assert.equal(await page.isVisible('#selectionBar'), true);
        page.confirmAnswers.push(true);
        await page.click('#testSelectedBtn');
        await page.waitForFunction(() => document.getElementById('batchProgressText').textContent.startsWith('完成'));
        await assertClean(page, 'after probes, a model choice and a batch');

        // A refresh reads the list through the worker; where the server keeps a probe history,
        // the strips and their tooltip are generated markup too.
        const historyRoute = (await stack.context.request.get(`${baseUrl}/api/channels/history`)).status() !== 404;
        stack.db.exec("UPDATE channels SET name = 'plain auto renamed' WHERE id = 4");
        await page.click('.toolbar .btn-primary');
        await page.waitForFunction(() => document.getElementById('channel-row-4').cells[1].textContent.startsWith('plain auto renamed'));
        if (historyRoute) {
            await page.focus('#channel-row-1 .hb-strip');
            await page.keyboard.press('End');
            await page.waitForSelector('#stripTip:not([hidden])');
        }
        assert.deepEqual(workers, ['/static/js/dashboard-worker.js']);
        await assertClean(page, 'after a refresh through the worker');
        await page.close();
    });
});

describe('unavailable page', () => {
    test('carries the same policy and runs nothing that it refuses', async () => {
        await signIn(stack.context);
        const policy = await expectedPolicy();
        stack.db.stop();
        const page = await watchedPage();
        const response = await page.goto(`${baseUrl}/dashboard`);
        assert.equal(response.status(), 503);
        assert.equal(response.headers()['content-security-policy'], policy);
        assert.equal(await page.textContent('.message.error'), '数据库暂不可用，请稍后重试');
        await assertClean(page, 'on the unavailable page');
        await page.close();
    });
});
