// The line-driven peer other test suites spawn: two of them exchange an
// encrypted message through the double.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { control, serverInfo } from "../peer.mjs";

function startCli() {
  const child = spawn(process.execPath, [fileURLToPath(new URL("../peer-cli.mjs", import.meta.url)),
    "--base-url", serverInfo().base_url], { stdio: ["pipe", "pipe", "inherit"] });
  const pending = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const answer = JSON.parse(line);
    pending.get(answer.id)?.(answer);
    pending.delete(answer.id);
  });
  let next = 1;
  const call = (op, params = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, (a) => ("error" in a ? reject(new Error(a.error)) : resolve(a.value)));
      child.stdin.write(JSON.stringify({ id, op, ...params }) + "\n");
    });
  return { call, child };
}

test("line-driven peers share an encrypted room", { timeout: 60000 }, async () => {
  const suffix = Math.random().toString(36).slice(2, 8);
  await control("POST", "users", { username: `erin${suffix}`, password: "pw-erin" });
  await control("POST", "users", { username: `fred${suffix}`, password: "pw-fred" });
  const erin = startCli();
  const fred = startCli();
  try {
    const e = await erin.call("login", { username: `erin${suffix}`, password: "pw-erin" });
    const f = await fred.call("login", { username: `fred${suffix}`, password: "pw-fred", autoJoin: true });
    assert.match(e.device_id, /\S+/);
    const { room_id } = await erin.call("createRoom", {
      options: {
        invite: [f.user_id],
        initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
      },
    });
    await erin.call("waitEvent", { room: room_id, type: "m.room.member", sender: f.user_id });
    await erin.call("send", { room: room_id, content: { msgtype: "m.text", body: "ciphertext only" } });
    const got = await fred.call("waitEvent", { room: room_id, type: "m.room.message", body: "ciphertext only" });
    assert.equal(got.sender, e.user_id);
    assert.equal(got.encrypted, true);
    const device = await fred.call("device");
    assert.equal(device.device_id, f.device_id);
    await assert.rejects(erin.call("nope"), /unknown op/);
  } finally {
    await Promise.all([erin.call("stop").catch(() => {}), fred.call("stop").catch(() => {})]);
  }
});
