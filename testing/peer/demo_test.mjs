// The local demo of scripts/run end to end, without a window: kiv-testserver
// with a data folder, demo.mjs seeding it, the real kiv-matrix worker signing
// in to the first demo account and reading the encrypted messages that the
// other account's short-lived device sent; then a restart that keeps
// everything and a second seeding that makes nothing new.
//   node demo_test.mjs <kiv-testserver> <kiv-matrix>
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "matrix-js-sdk"))) {
  console.log("skipped: testing/peer/node_modules is missing (run scripts/setup)");
  process.exit(77);
}
const [serverPath, workerPath] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "kiv-demo-"));
const data = join(work, "homeserver");
const info = () => JSON.parse(readFileSync(join(data, "info.json"), "utf8"));
const children = new Set();

function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}

async function startServer() {
  const server = track(spawn(serverPath, ["--data-dir", data, "--info-file", join(data, "info.json"), "--print-port"], {
    stdio: ["pipe", "pipe", "inherit"],
  }));
  const [line] = await once(server.stdout, "data");
  assert.match(line.toString(), /^\d+/);
  return server;
}

async function stopServer(server) {
  server.stdin.end();
  const [code] = await once(server, "exit");
  assert.equal(code, 0);
}

// The demo command with the current CA trusted; its exit code and output.
async function demo(command, { wait = true } = {}) {
  const child = track(spawn(process.execPath, [join(here, "demo.mjs"), command, "--data-dir", data], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, NODE_EXTRA_CA_CERTS: info().ca_file },
  }));
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const done = once(child, "exit").then(([code]) => ({ code, out }));
  return wait ? done : { child, done };
}

function control(method, path, body) {
  const i = info();
  return new Promise((resolve, reject) => {
    const req = request(`${i.base_url}/_kiv_test/${path}`, {
      method,
      ca: readFileSync(i.ca_file),
      headers: { Authorization: `Bearer ${i.admin_token}`, "Content-Type": "application/json" },
    }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

function startWorker() {
  const i = info();
  const child = track(spawn(workerPath, [], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, KIV_HOMESERVER_URL: `${i.base_url}/`, KIV_EXTRA_CA_FILE: i.ca_file, HOME: work },
  }));
  const pending = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const answer = JSON.parse(line);
    if ("progress" in answer) return;
    pending.get(answer.id)?.(answer);
    pending.delete(answer.id);
  });
  let next = 1;
  const call = (op, params = {}) =>
    new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      child.stdin.write(JSON.stringify({ id, op, ...params }) + "\n");
    });
  return { call, child };
}

const MESSAGES = [
  "Привет! Это демо-чат на локальном сервере.",
  "Сообщения здесь зашифрованы сквозным шифрованием: сервер хранит только шифротекст.",
  "Открой второе окно командой scripts/run --second и ответь мне оттуда.",
];

let failed = false;
try {
  let server = await startServer();
  const seeded = await demo("seed");
  assert.equal(seeded.code, 0);
  assert.match(seeded.out, /made now/);
  const demoFile = JSON.parse(readFileSync(join(data, "demo.json"), "utf8"));
  assert.equal(statSync(join(data, "demo.json")).mode & 0o777, 0o600);
  const [anna, boris] = demoFile.accounts;
  assert.deepEqual([anna.username, boris.username], ["anna", "boris"]);
  for (const a of demoFile.accounts) assert.ok(seeded.out.includes(a.password), "the passwords are printed");
  assert.notEqual(anna.password, boris.password);
  const room = demoFile.room_id;
  const users = await control("GET", "users/@anna:localhost");
  assert.deepEqual(users.json.devices, {}, "seeding leaves no device behind");
  assert.deepEqual(users.json.account_data["m.direct"], { "@boris:localhost": [room] });

  // The messages wait for the first sign-in from a client with encryption.
  const messages = await demo("messages", { wait: false });
  const worker = startWorker();
  const server_url = `${info().base_url}/`;
  const login = await worker.call("login", {
    directory: join(work, "anna"), server: server_url, username: "anna", password: anna.password,
  });
  assert.ok("value" in login, JSON.stringify(login));
  const sent = await messages.done;
  assert.equal(sent.code, 0);

  const bodies = async () => {
    await worker.call("sync");
    const page = await worker.call("history", { room });
    return (page.value?.events ?? []).map((e) => e.body).filter(Boolean);
  };
  let seen = [];
  for (let i = 0; i < 60 && seen.length < MESSAGES.length; i++) {
    seen = await bodies();
    if (seen.length < MESSAGES.length) await new Promise((r) => setTimeout(r, 250));
  }
  assert.deepEqual([...seen].sort(), [...MESSAGES].sort(), "the worker decrypted every demo message");
  const stored = (await control("GET", `rooms/${encodeURIComponent(room)}`)).json.events;
  const encrypted = stored.filter((e) => e.type === "m.room.encrypted");
  assert.equal(encrypted.length, MESSAGES.length);
  assert.ok(encrypted.every((e) => e.sender === "@boris:localhost" && !("body" in e.content)));
  assert.deepEqual((await control("GET", "users/@boris:localhost")).json.devices, {}, "the sending device is gone");

  // A restart keeps the accounts, the chat, the messages and the worker's session.
  const port = info().port;
  await stopServer(server);
  server = await startServer();
  assert.equal(info().port, port);
  const again = await demo("seed");
  assert.equal(again.code, 0);
  assert.doesNotMatch(again.out, /made now/);
  assert.deepEqual(JSON.parse(readFileSync(join(data, "demo.json"), "utf8")).accounts, demoFile.accounts);
  assert.ok(again.out.includes(anna.password));
  const second = await demo("messages");
  assert.equal(second.code, 0);
  const after = (await control("GET", `rooms/${encodeURIComponent(room)}`)).json.events;
  assert.equal(after.length, stored.length, "nothing is made twice");
  // The worker's connection to the old process is gone: a pass may fail once.
  let synced;
  for (let i = 0; i < 10 && !("value" in (synced ?? {})); i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 300));
    synced = await worker.call("sync");
  }
  assert.ok("value" in synced, JSON.stringify(synced).slice(0, 300));
  assert.deepEqual((await bodies()).sort(), [...MESSAGES].sort());

  worker.child.stdin.end();
  await once(worker.child, "exit");
  await stopServer(server);
  console.log("ok: demo seeding, messages and restart");
} catch (err) {
  failed = true;
  console.error(err);
} finally {
  for (const child of children) child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
