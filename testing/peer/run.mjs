// Starts kiv-testserver, then runs the peer tests against it with the test CA
// trusted. Exits 77 (skipped) when the npm packages are not installed.
//   node run.mjs <path to kiv-testserver> [test files...]
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { once } from "node:events";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "matrix-js-sdk"))) {
  console.log("skipped: testing/peer/node_modules is missing (run scripts/setup)");
  process.exit(77);
}
const serverPath = process.argv[2];
if (!serverPath || !existsSync(serverPath)) {
  console.error("usage: node run.mjs <kiv-testserver> [tests...]");
  process.exit(2);
}
const tests = process.argv.slice(3);
const files = tests.length
  ? tests
  : readdirSync(join(here, "tests")).filter((f) => f.endsWith(".test.mjs")).map((f) => join(here, "tests", f));

const work = mkdtempSync(join(tmpdir(), "kiv-peer-"));
const infoFile = join(work, "server.json");
const server = spawn(serverPath, ["--port", "0", "--print-port", "--certs-dir", join(work, "certs"), "--info-file", infoFile], {
  stdio: ["pipe", "pipe", "inherit"],
});
let code = 1;
try {
  const [line] = await Promise.race([
    once(server.stdout, "data"),
    new Promise((_, reject) => setTimeout(() => reject(new Error("kiv-testserver did not start")), 10000)),
  ]);
  if (!/^\d+/.test(line.toString())) throw new Error("kiv-testserver printed no port");
  const info = JSON.parse(readFileSync(infoFile, "utf8"));
  const child = spawn(process.execPath, ["--test", "--test-force-exit", ...files], {
    stdio: "inherit",
    env: { ...process.env, NODE_EXTRA_CA_CERTS: info.ca_file, KIV_TESTSERVER_INFO: infoFile },
  });
  [code] = await once(child, "exit");
} catch (err) {
  console.error(String(err));
} finally {
  server.stdin.end();  // the server ends when its input closes
  await Promise.race([once(server, "exit"), new Promise((r) => setTimeout(r, 5000))]);
  if (server.exitCode === null) server.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
process.exit(code ?? 1);
