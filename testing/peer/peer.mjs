// A standard Matrix client (matrix-js-sdk with its Rust crypto) acting as a
// peer user against the test homeserver. Trusts the test CA through
// NODE_EXTRA_CA_CERTS, which the runner sets; TLS verification stays on.
import { readFileSync } from "node:fs";
import * as sdk from "matrix-js-sdk";
import { logger } from "matrix-js-sdk/lib/logger.js";

logger.setLevel(process.env.KIV_PEER_LOG ?? "error");
// The Rust crypto traces through the console; keep test output readable.
if (!process.env.KIV_PEER_LOG) {
  console.debug = () => {};
  console.info = () => {};
}

// What the runner's kiv-testserver wrote to its info file.
export function serverInfo() {
  const file = process.env.KIV_TESTSERVER_INFO;
  if (!file) throw new Error("KIV_TESTSERVER_INFO is not set; start through run.mjs");
  return JSON.parse(readFileSync(file, "utf8"));
}

// A call to the test homeserver's control API.
export async function control(method, path, body) {
  const info = serverInfo();
  const res = await fetch(`${info.base_url}/_kiv_test/${path}`, {
    method,
    headers: { Authorization: `Bearer ${info.admin_token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`control ${path}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

// Registers through user-interactive auth with an invite token, as a person would.
export async function register(username, password, token, baseUrl = serverInfo().base_url) {
  const client = sdk.createClient({ baseUrl });
  const body = { username, password, inhibit_login: true };
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      return await client.registerRequest(body);
    } catch (err) {
      const data = err.data ?? {};
      if (err.httpStatus !== 401 || !data.session) throw err;
      const completed = data.completed ?? [];
      const flow = data.flows.find((f) => f.stages.includes("m.login.registration_token"));
      if (!flow) throw new Error("no registration-token flow offered");
      const next = flow.stages.find((s) => !completed.includes(s));
      body.auth =
        next === "m.login.registration_token"
          ? { type: next, token, session: data.session }
          : { type: next, session: data.session };
    }
  }
  throw new Error("registration did not finish");
}

// Signs in and starts a syncing client with end-to-end encryption.
export async function startPeer(username, password, baseUrl = serverInfo().base_url, options = {}) {
  const login = await sdk.createClient({ baseUrl }).loginRequest({
    type: "m.login.password",
    identifier: { type: "m.id.user", user: username },
    password,
    initial_device_display_name: "kiv test peer",
  });
  const client = sdk.createClient({
    baseUrl,
    accessToken: login.access_token,
    userId: login.user_id,
    deviceId: login.device_id,
    ...options,
  });
  await client.initRustCrypto({ useIndexedDB: false });
  const ready = new Promise((resolve, reject) => {
    client.on(sdk.ClientEvent.Sync, (state, _prev, data) => {
      if (state === "PREPARED") resolve();
      if (state === "ERROR") reject(data?.error ?? new Error("sync failed"));
    });
  });
  client.startClient({ initialSyncLimit: 20 });
  await ready;
  // The crypto layer uploads the device keys in the background; a partner that
  // queries them before the upload lands would see a device without keys.
  const userId = client.getUserId();
  const deviceId = client.getDeviceId();
  await waitFor("own device keys", 20000, async () => {
    const answer = await client.http.authedRequest("POST", "/keys/query", undefined, {
      device_keys: { [userId]: [] },
    });
    return answer?.device_keys?.[userId]?.[deviceId] !== undefined;
  });
  return client;
}

export function waitFor(what, ms, check) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    const poll = async () => {
      try {
        const value = await check();
        if (value) {
          clearTimeout(timer);
          resolve(value);
          return;
        }
      } catch (err) {
        clearTimeout(timer);
        reject(err);
        return;
      }
      setTimeout(poll, 50);
    };
    poll();
  });
}

export { sdk };
