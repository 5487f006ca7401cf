// The sign-in page, the page redirects and sign-out, in Chromium against the real server.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { baseUrl, newPage, operator, signIn, startStack } from './harness.mjs';

const accounts = {
    disabled: { username: 'retired', password: 'retired-pw', role: 100, status: 2 },
    customer: { username: 'customer', password: 'customer-pw', role: 1, status: 1 },
    markup: { username: '<script>window.__pwned=1</script>+&', password: 'markup-pw', role: 100, status: 1 },
};

let stack;

before(async () => {
    stack = await startStack('login', (db) => {
        for (const account of Object.values(accounts)) {
            db.addUser(account);
        }
    });
});

after(async () => {
    await stack?.close();
});

beforeEach(async () => {
    await stack.context.clearCookies();
});

// Opens the sign-in page and records every change of its message element as [class, text],
// across the navigation that follows a successful sign-in.
async function openLoginPage() {
    const page = await newPage(stack.context);
    page.messages = [];
    await page.exposeFunction('recordMessage', (className, text) => page.messages.push([className, text]));
    await page.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
            const message = document.getElementById('message');
            if (!message) {
                return;
            }
            new MutationObserver(() => window.recordMessage(message.className, message.textContent)).observe(message, {
                attributes: true,
                childList: true,
                characterData: true,
                subtree: true,
            });
        });
    });
    await page.goto(`${baseUrl}/login`);
    return page;
}

async function submit(page, username, password) {
    await page.fill('#username', username);
    await page.fill('#password', password);
    await page.click('button[type=submit]');
}

async function messageOf(page) {
    return page.$eval('#message', (m) => [m.className, m.textContent]);
}

describe('sign-in page', () => {
    test('signs in, says so, then opens the dashboard greeting the user', async () => {
        const page = await openLoginPage();
        const answer = page.waitForResponse(`${baseUrl}/api/login`);
        await submit(page, operator.username, operator.password);
        const response = await answer;
        assert.equal(response.request().headers()['content-type'], 'application/json');
        assert.equal(response.request().postData(), JSON.stringify(operator));

        await page.waitForURL(`${baseUrl}/dashboard`);
        assert.deepEqual(page.messages.at(-1), ['message success', '登录成功，正在跳转...']);
        assert.equal(await page.textContent('.user-info span'), '欢迎，operator');
        const cookies = await stack.context.cookies();
        assert.deepEqual(
            cookies.map((c) => c.name),
            ['channel_session']
        );
        await page.close();
    });

    test('shows the refusal and stays, keeping the typed values and no cookie', async () => {
        const cases = [
            { what: 'wrong password', username: operator.username, password: 'wrong', message: '用户名或密码错误' },
            { what: 'unknown user', username: 'nobody', password: 'whatever', message: '用户名或密码错误' },
            { what: 'disabled account', ...accounts.disabled, message: '用户已被禁用' },
            { what: 'customer of the relay', ...accounts.customer, message: '权限不足' },
        ];
        const page = await openLoginPage();
        for (const c of cases) {
            // Two cases in a row may show the same text: start each from an empty message.
            await page.$eval('#message', (m) => (m.textContent = ''));
            await submit(page, c.username, c.password);
            await page.waitForFunction((text) => document.getElementById('message').textContent === text, c.message);
            assert.deepEqual(await messageOf(page), ['message error', c.message], c.what);
            assert.equal(page.url(), `${baseUrl}/login`, c.what);
            assert.equal(await page.inputValue('#username'), c.username, c.what);
            assert.equal(await page.inputValue('#password'), c.password, c.what);
        }
        assert.deepEqual(await stack.context.cookies(), []);
        await page.close();
    });

    test('an answer that is not JSON, or no answer at all, shows the network error', async () => {
        const cases = [
            {
                what: 'not-found page',
                handle: (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }),
            },
            { what: 'connection refused', handle: (route) => route.abort('connectionrefused') },
        ];
        for (const c of cases) {
            const page = await openLoginPage();
            await page.route(`${baseUrl}/api/login`, c.handle);
            await submit(page, operator.username, operator.password);
            await page.waitForFunction(() => document.getElementById('message').textContent !== '');
            assert.deepEqual(await messageOf(page), ['message error', '网络错误，请重试'], c.what);
            assert.equal(page.url(), `${baseUrl}/login`, c.what);
            await page.close();
        }
    });
});

describe('page redirects', () => {
    test('/ and /login lead to the sign-in form without a session and to the dashboard with one', async () => {
        const page = await newPage(stack.context);
        for (const path of ['/', '/login', '/dashboard']) {
            await page.goto(baseUrl + path);
            assert.equal(page.url(), `${baseUrl}/login`, path);
            assert.equal(await page.isVisible('#loginForm'), true, path);
        }

        await signIn(stack.context);
        for (const path of ['/', '/login', '/dashboard']) {
            await page.goto(baseUrl + path);
            assert.equal(page.url(), `${baseUrl}/dashboard`, path);
            assert.equal(await page.textContent('.user-info span'), '欢迎，operator', path);
        }
        await page.close();
    });

    test('a user name with markup and a plus sign is greeted as text', async () => {
        const page = await openLoginPage();
        await submit(page, accounts.markup.username, accounts.markup.password);
        const dashboard = await page.waitForResponse(`${baseUrl}/dashboard`);
        await page.waitForURL(`${baseUrl}/dashboard`);

        assert.match(await dashboard.text(), /<span>欢迎，&lt;script&gt;window.__pwned=1&lt;\/script&gt;&#43;&amp;<\/span>/);
        assert.equal(await page.textContent('.user-info span'), `欢迎，${accounts.markup.username}`);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.$$eval('.user-info script', (s) => s.length), 0);
        await page.close();
    });
});

describe('sign-out', () => {
    test('asks first; declined it stays, accepted it ends the session', async () => {
        await signIn(stack.context);
        const page = await newPage(stack.context);
        await page.goto(`${baseUrl}/dashboard`);
        const logoutCalls = [];
        page.on('request', (r) => r.url().endsWith('/api/logout') && logoutCalls.push(r));

        page.confirmAnswers.push(false);
        await page.click('.user-info button');
        await page.evaluate(() => 0); // the click handler has run to its end
        assert.deepEqual(page.dialogs, [{ type: 'confirm', message: '确定要退出登录吗？' }]);
        assert.equal(logoutCalls.length, 0);
        assert.equal(page.url(), `${baseUrl}/dashboard`);

        page.confirmAnswers.push(true);
        await page.click('.user-info button');
        await page.waitForURL(`${baseUrl}/login`);
        assert.equal(logoutCalls.length, 1);

        await page.goto(`${baseUrl}/dashboard`);
        assert.equal(page.url(), `${baseUrl}/login`);
        await page.close();
    });
});
