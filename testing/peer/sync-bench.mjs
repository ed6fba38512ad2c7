// One initial sync of matrix-js-sdk with its Rust crypto, for the side-by-side
// sync benchmark: signs in, starts the client and prints one JSON line with the
// time from the start to the PREPARED state and the process's memory.
//   NODE_EXTRA_CA_CERTS=<test CA> node sync-bench.mjs --base-url URL --user NAME --password PW
import { sdk } from "./peer.mjs";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? undefined : process.argv[i + 1];
};
const baseUrl = arg("--base-url");
const login = await sdk.createClient({ baseUrl }).loginRequest({
  type: "m.login.password",
  identifier: { type: "m.id.user", user: arg("--user") },
  password: arg("--password"),
});
const client = sdk.createClient({
  baseUrl,
  accessToken: login.access_token,
  userId: login.user_id,
  deviceId: login.device_id,
});
await client.initRustCrypto({ useIndexedDB: false });
const before = process.memoryUsage().rss;
const ready = new Promise((resolve, reject) => {
  client.on(sdk.ClientEvent.Sync, (state, _prev, data) => {
    if (state === "PREPARED") resolve();
    if (state === "ERROR") reject(data?.error ?? new Error("sync failed"));
  });
});
const start = performance.now();
client.startClient({ initialSyncLimit: 20 });
await ready;
const ms = performance.now() - start;
console.log(
  JSON.stringify({
    ms,
    rooms: client.getRooms().length,
    base_kib: Math.round(before / 1024),
    peak_kib: process.resourceUsage().maxRSS,
  }),
);
process.exit(0);
