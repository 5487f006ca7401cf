// What every browser test file needs: a private MariaDB with the relay's two tables, the real
// server binary on port 8080, a fake upstream for the probe, and Debian's Chromium.
//
// CTest runs each test file in a network namespace of its own (tests/support/in-netns.sh), so
// the server's fixed port never collides. It passes the binaries in the environment:
//   TESSAVI_BIN            the server binary
//   TESSAVI_HASH_PASSWORD  the tessavi-hash-password tool
//   TESSAVI_ARTIFACTS      where screenshots and the server's output go

import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TESSAVI_SOURCE_DIR || path.resolve(here, '../..');
export const baseUrl = 'http://127.0.0.1:8080';

function required(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set: run the browser tests through CTest`);
    }
    return value;
}

// The folder for this test file's screenshots and logs, created empty.
export function artifactsDir(testName) {
    const root = process.env.TESSAVI_ARTIFACTS || path.join(os.tmpdir(), 'tessavi-browser-artifacts');
    const dir = path.join(root, testName);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    return dir;
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

async function waitUntil(what, check, limitMs = 20000) {
    const end = Date.now() + limitMs;
    for (;;) {
        if (await check()) {
            return;
        }
        if (Date.now() > end) {
            throw new Error(`gave up waiting for ${what}`);
        }
        await new Promise((r) => setTimeout(r, 50));
    }
}

function accepts(port) {
    return new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1');
        socket.once('connect', () => {
            socket.destroy();
            resolve(true);
        });
        socket.once('error', () => resolve(false));
    });
}

// A text as an SQL string literal.
export function sqlString(text) {
    if (text === null || text === undefined) {
        return 'NULL';
    }
    return "'" + String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\0/g, '\\0') + "'";
}

// A bcrypt hash of cost 4 (fast; the server accepts any cost).
export function bcryptHash(password) {
    return execFileSync(required('TESSAVI_HASH_PASSWORD'), [password, '4'], { encoding: 'utf8' }).trim();
}

// A MariaDB server of our own in a temporary folder, with the service user "tessavi" allowed to
// read both tables and update `channels`, as on a real relay database.
export class Database {
    static database = 'quenlo_v2';
    static user = 'tessavi';
    static password = 'tessavi-pw';

    async start() {
        this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavi-browser-db-'));
        this.port = await freePort();
        execFileSync(this.#script(), ['start', this.dir, String(this.port)], { stdio: 'inherit' });
        const schema = fs.readFileSync(path.join(sourceDir, 'scripts/schema.sql'), 'utf8');
        this.#client(
            `CREATE DATABASE ${Database.database} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;` +
                `USE ${Database.database};${schema}` +
                `CREATE USER '${Database.user}'@'127.0.0.1' IDENTIFIED BY '${Database.password}';` +
                `GRANT SELECT ON ${Database.database}.* TO '${Database.user}'@'127.0.0.1';` +
                `GRANT UPDATE ON ${Database.database}.channels TO '${Database.user}'@'127.0.0.1';`,
            []
        );
    }

    // Runs statements as root in the relay's database.
    exec(sql) {
        this.#client(sql, [Database.database]);
    }

    // The rows of a query, each an array of texts (null for NULL).
    query(sql) {
        const out = this.#client(sql, [Database.database, '--batch', '--skip-column-names', '--raw']);
        return out
            .split('\n')
            .filter((line) => line !== '')
            .map((line) => line.split('\t').map((v) => (v === 'NULL' ? null : v)));
    }

    // Inserts a user account and returns its id.
    addUser({ username, password, role = 100, status = 1 }) {
        this.exec(
            `INSERT INTO users (username, password, role, status) VALUES ` +
                `(${sqlString(username)}, ${sqlString(bcryptHash(password))}, ${role}, ${status})`
        );
        return Number(this.query(`SELECT MAX(id) FROM users`)[0][0]);
    }

    // Inserts channels: objects with id, name, status and optionally key, base_url, response_time.
    addChannels(list) {
        if (list.length === 0) {
            return;
        }
        const rows = list.map(
            (c) =>
                `(${c.id}, ${sqlString(c.name)}, ${c.status ?? 1}, ${sqlString(c.key ?? 'sk-test')}, ` +
                `${sqlString(c.base_url ?? '')}, ${c.response_time ?? 'NULL'}, ${sqlString(c.models ?? '')})`
        );
        this.exec(
            'INSERT INTO channels (id, name, status, `key`, base_url, response_time, models) VALUES ' +
                rows.join(',')
        );
    }

    channel(id) {
        const rows = this.query(`SELECT status, response_time, test_time FROM channels WHERE id = ${id}`);
        if (rows.length === 0) {
            return null;
        }
        const [status, responseTime, testTime] = rows[0];
        return {
            status: Number(status),
            response_time: responseTime === null ? null : Number(responseTime),
            test_time: testTime === null ? null : Number(testTime),
        };
    }

    serviceEnv() {
        return {
            DB_HOST: '127.0.0.1',
            DB_PORT: String(this.port),
            DB_USER: Database.user,
            DB_PASSWORD: Database.password,
            DB_NAME: Database.database,
            SESSION_SECRET: 'browser-test-session-secret',
        };
    }

    stop() {
        if (this.dir) {
            execFileSync(this.#script(), ['kill', this.dir], { stdio: 'inherit' });
            fs.rmSync(this.dir, { recursive: true, force: true });
            this.dir = undefined;
        }
    }

    #script() {
        return path.join(sourceDir, 'scripts/mariadb.sh');
    }

    #client(sql, args) {
        return execFileSync(this.#script(), ['sql', this.dir, ...args], { input: sql, encoding: 'utf8' });
    }
}

// The real server binary with exactly the service settings; its output goes to the artefacts.
export class Server {
    async start(env, logDir) {
        const out = fs.openSync(path.join(logDir, 'server.stdout'), 'w');
        const err = fs.openSync(path.join(logDir, 'server.stderr'), 'w');
        this.process = spawn(required('TESSAVI_BIN'), [], {
            env: { PATH: '/usr/bin:/bin', ...env },
            stdio: ['ignore', out, err],
        });
        this.exited = new Promise((resolve) => this.process.once('exit', resolve));
        let ended = false;
        this.exited.then(() => (ended = true));
        await waitUntil('the server to listen on 8080', async () => {
            if (ended) {
                throw new Error(`the server ended: ${fs.readFileSync(path.join(logDir, 'server.stderr'), 'utf8')}`);
            }
            return accepts(8080);
        });
    }

    async stop() {
        if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
            this.process.kill('SIGTERM');
            await this.exited;
        }
    }
}

// A stand-in upstream for the probe on loopback. The base URL's path picks the answer:
//   /ok    a chat completion
//   /fail  status 401 with {"error":"bad key"}
//   /held  a chat completion, sent only when release() is called
//   /slow  a chat completion after 150 ms
//   /stream  a streamed chat completion: a role-only chunk, then 20 one-token chunks 10 ms apart,
//          the usage and [DONE]
//   /both  the stream when the request asks for one ("stream":true), else a chat completion
// Every request is recorded; `inFlight` counts the requests not yet answered and `maxInFlight`
// the most there were at once (resetMaxInFlight() starts it over).
export class FakeUpstream {
    requests = [];
    inFlight = 0;
    maxInFlight = 0;
    #held = [];
    #waiters = [];

    async start() {
        this.server = http.createServer((req, res) => {
            let body = '';
            req.on('data', (chunk) => (body += chunk));
            req.on('end', () => {
                this.inFlight++;
                this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
                res.once('close', () => this.inFlight--);
                this.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
                this.#waiters = this.#waiters.filter((w) => !w());
                this.#answer(req.url, res, body);
            });
        });
        await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
        this.baseUrl = `http://127.0.0.1:${this.server.address().port}`;
    }

    #answer(url, res, body) {
        if (url.startsWith('/both/')) {
            url = /"stream"\s*:\s*true/.test(body) ? '/stream/' : '/ok/';
        }
        const completion = () => {
            res.writeHead(200, { 'Content-Type': 'application/json' });
            res.end('{"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]}');
        };
        if (url.startsWith('/fail/')) {
            res.writeHead(401, { 'Content-Type': 'application/json' });
            res.end('{"error":"bad key"}');
        } else if (url.startsWith('/held/')) {
            this.#held.push(completion);
        } else if (url.startsWith('/slow/')) {
            setTimeout(completion, 150);
        } else if (url.startsWith('/stream/')) {
            const event = (fields) =>
                `data: ${JSON.stringify({ id: 's1', object: 'chat.completion.chunk', ...fields })}\n\n`;
            res.writeHead(200, { 'Content-Type': 'text/event-stream' });
            res.write(event({ choices: [{ index: 0, delta: { role: 'assistant' } }] }));
            let sent = 0;
            const timer = setInterval(() => {
                res.write(event({ choices: [{ index: 0, delta: { content: 'tok ' } }] }));
                if (++sent === 20) {
                    clearInterval(timer);
                    res.write(event({ choices: [], usage: { completion_tokens: 20 } }));
                    res.end('data: [DONE]\n\n');
                }
            }, 10);
            res.once('close', () => clearInterval(timer));
        } else {
            completion();
        }
    }

    // Requests whose path starts with `prefix`.
    requestsTo(prefix) {
        return this.requests.filter((r) => r.url.startsWith(prefix));
    }

    // Resolves once `count` requests whose path starts with `prefix` have arrived; rejects when
    // they have not within `limitMs`.
    waitForRequests(prefix, count, limitMs = 30000) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(
                () => reject(new Error(`${count} request(s) to ${prefix} did not arrive`)),
                limitMs
            );
            const check = () => {
                if (this.requestsTo(prefix).length >= count) {
                    clearTimeout(timer);
                    resolve();
                    return true;
                }
                return false;
            };
            if (!check()) {
                this.#waiters.push(check);
            }
        });
    }

    resetMaxInFlight() {
        this.maxInFlight = this.inFlight;
    }

    // Answers every held request.
    release() {
        const held = this.#held;
        this.#held = [];
        held.forEach((answer) => answer());
    }

    async stop() {
        this.release();
        this.server.closeAllConnections();
        await new Promise((resolve) => this.server.close(resolve));
    }
}

// Debian's Chromium, headless, with a fresh profile.
export async function launchBrowser(viewport = { width: 1400, height: 900 }) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tessavi-browser-profile-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        viewport,
        locale: 'zh-CN',
        args: [
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
    const close = async () => {
        await context.close();
        fs.rmSync(profile, { recursive: true, force: true });
    };
    return { context, close };
}

export const operator = { username: 'operator', password: 'operator-pw' };

// The database of the service's own store when a stack has one (`{ store: true }`).
export const storeDatabase = 'tessavi_store';

// Everything a test file needs, started in order; `seed(db)` fills the tables before the
// server starts. With `{ store: true }` the service has a store of its own (STORE_DB), made by
// --init-store before the seed, which may fill its tables too. close() ends it all.
export async function startStack(testName, seed = () => {}, { store = false } = {}) {
    const stack = { artifacts: artifactsDir(testName) };
    stack.db = new Database();
    await stack.db.start();
    stack.upstream = new FakeUpstream();
    await stack.upstream.start();
    stack.db.addUser({ ...operator, role: 100, status: 1 });
    const env = stack.db.serviceEnv();
    if (store) {
        stack.db.exec(
            `CREATE DATABASE ${storeDatabase}; GRANT ALL ON ${storeDatabase}.* TO '${Database.user}'@'127.0.0.1'`
        );
        env.STORE_DB = storeDatabase;
        execFileSync(required('TESSAVI_BIN'), ['--init-store'], { env: { PATH: '/usr/bin:/bin', ...env }, stdio: 'pipe' });
    }
    await seed(stack.db, stack.upstream);
    stack.server = new Server();
    await stack.server.start(env, stack.artifacts);
    const browser = await launchBrowser();
    stack.context = browser.context;
    stack.close = async () => {
        await browser.close().catch(() => {});
        await stack.server.stop();
        await stack.upstream.stop();
        stack.db.stop();
    };
    return stack;
}

// Signs in through the API with the browser's own cookie jar, as the sign-in page would.
export async function signIn(context, account = operator) {
    const response = await context.request.post(`${baseUrl}/api/login`, { data: account });
    const answer = await response.json();
    if (answer.success !== true) {
        throw new Error(`sign-in failed: ${JSON.stringify(answer)}`);
    }
}

// A new tab that records dialogs: each confirm is answered by the next entry of `answers`
// (true: accept), alerts are accepted; `dialogs` lists what was shown.
export async function newPage(context) {
    const page = await context.newPage();
    page.dialogs = [];
    page.confirmAnswers = [];
    page.on('dialog', async (dialog) => {
        page.dialogs.push({ type: dialog.type(), message: dialog.message() });
        if (dialog.type() === 'confirm' && page.confirmAnswers.shift() !== true) {
            await dialog.dismiss();
        } else {
            await dialog.accept();
        }
    });
    return page;
}

// Opens the dashboard and waits until the channel list has been rendered.
export async function openDashboard(page) {
    await page.goto(`${baseUrl}/dashboard`);
    await page.waitForFunction(
        () => !document.getElementById('channelTableBody').textContent.includes('加载中...')
    );
}
