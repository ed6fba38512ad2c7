// A matrix-js-sdk device of the same account as the worker under test, for
// the interoperability of cross-signing and secret storage. One run, one
// JSON line on standard output:
//   read: signs in with the recovery key of KIV_RECOVERY_KEY at hand and
//         reports what it makes of the worker's device, identity and secret
//         storage, after taking the private keys out of secret storage;
//   make: signs in, sets cross-signing and secret storage up itself and
//         answers its recovery key.
// Environment: KIV_BASE_URL, KIV_USER, KIV_PASSWORD, KIV_DEVICE (read),
// KIV_RECOVERY_KEY (read); NODE_EXTRA_CA_CERTS for the test CA.
import { sdk, waitFor } from "../../testing/peer/peer.mjs";
// The peer's own packages live beside peer.mjs.
const { decodeRecoveryKey } = await import(
  new URL("../../testing/peer/node_modules/matrix-js-sdk/lib/crypto-api/recovery-key.js", import.meta.url)
);

const mode = process.argv[2];
const env = process.env;

async function signIn(callbacks) {
  const login = await sdk.createClient({ baseUrl: env.KIV_BASE_URL }).loginRequest({
    type: "m.login.password",
    identifier: { type: "m.id.user", user: env.KIV_USER },
    password: env.KIV_PASSWORD,
    initial_device_display_name: "kiv security peer",
  });
  const client = sdk.createClient({
    baseUrl: env.KIV_BASE_URL,
    accessToken: login.access_token,
    userId: login.user_id,
    deviceId: login.device_id,
    cryptoCallbacks: callbacks,
  });
  await client.initRustCrypto({ useIndexedDB: false });
  const ready = new Promise((resolve, reject) => {
    client.on(sdk.ClientEvent.Sync, (state, _prev, data) => {
      if (state === "PREPARED") resolve();
      if (state === "ERROR") reject(data?.error ?? new Error("sync failed"));
    });
  });
  client.startClient({ initialSyncLimit: 1 });
  await ready;
  return client;
}

async function read() {
  let asked = 0;
  const client = await signIn({
    getSecretStorageKey: async ({ keys }) => {
      asked++;
      const id = Object.keys(keys)[0];
      return [id, decodeRecoveryKey(env.KIV_RECOVERY_KEY)];
    },
  });
  const crypto = client.getCrypto();
  const user = client.getUserId();
  const device = await waitFor("the worker's device", 20000, async () => {
    const s = await crypto.getDeviceVerificationStatus(user, env.KIV_DEVICE);
    return s?.signedByOwner ? s : null;
  }).catch(() => null);
  const before = await crypto.getCrossSigningStatus();
  const secretStorageReady = await crypto.isSecretStorageReady();
  // With the keys in secret storage this takes them instead of making new ones.
  await crypto.bootstrapCrossSigning({});
  const after = await crypto.getCrossSigningStatus();
  const out = {
    workerDeviceSignedByOwner: Boolean(device?.signedByOwner),
    privateKeysInSecretStorage: before.privateKeysInSecretStorage,
    secretStorageReady,
    keysImported: after.privateKeysCachedLocally,
    askedForKey: asked > 0,
    crossSigningReady: await crypto.isCrossSigningReady(),
  };
  client.stopClient();
  return out;
}

async function make() {
  let key = null;
  const client = await signIn({
    getSecretStorageKey: async ({ keys }) => [Object.keys(keys)[0], key.privateKey],
    cacheSecretStorageKey: () => {},
  });
  const crypto = client.getCrypto();
  await crypto.bootstrapCrossSigning({
    authUploadDeviceSigningKeys: async (makeRequest) => {
      await makeRequest({
        type: "m.login.password",
        identifier: { type: "m.id.user", user: client.getUserId() },
        password: env.KIV_PASSWORD,
      });
    },
  });
  await crypto.bootstrapSecretStorage({
    createSecretStorageKey: async () => {
      key = await crypto.createRecoveryKeyFromPassphrase();
      return key;
    },
  });
  const out = { recoveryKey: key.encodedPrivateKey, ready: await crypto.isSecretStorageReady() };
  client.stopClient();
  return out;
}

try {
  const result = mode === "make" ? await make() : await read();
  process.stdout.write("@@" + JSON.stringify(result) + "\n");
  process.exit(0);
} catch (err) {
  process.stdout.write("@@" + JSON.stringify({ error: String(err?.message ?? err) }) + "\n");
  process.exit(1);
}
