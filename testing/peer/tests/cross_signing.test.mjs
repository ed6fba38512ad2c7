// A peer sets up cross-signing behind the password prompt and a second peer
// sees its device as signed by its identity, all through the double.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { control, register, startPeer, waitFor } from "../peer.mjs";

const clients = [];
after(() => clients.forEach((c) => c.stopClient()));

test("cross-signing keys upload with password auth and reach other users", { timeout: 60000 }, async () => {
  const token = "xs-invite-" + Math.random().toString(36).slice(2);
  await control("PUT", "registration", { tokens: { [token]: -1 } });
  const suffix = Math.random().toString(36).slice(2, 8);
  const password = "another long password";
  await register(`carol${suffix}`, password, token);
  await register(`dave${suffix}`, password, token);
  const carol = await startPeer(`carol${suffix}`, password);
  const dave = await startPeer(`dave${suffix}`, password);
  clients.push(carol, dave);

  let prompted = 0;
  await carol.getCrypto().bootstrapCrossSigning({
    authUploadDeviceSigningKeys: async (makeRequest) => {
      prompted++;
      await makeRequest({
        type: "m.login.password",
        identifier: { type: "m.id.user", user: carol.getUserId() },
        password,
      });
    },
  });
  assert.equal(prompted, 1);
  const status = await carol.getCrypto().getCrossSigningStatus();
  assert.ok(status.publicKeysOnDevice);
  assert.ok(status.privateKeysCachedLocally.masterKey);

  // Dave tracks the devices of the people he shares an encrypted room with.
  const { room_id: roomId } = await carol.createRoom({
    preset: "public_chat",
    initial_state: [
      { type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } },
    ],
  });
  await dave.joinRoom(roomId);
  const verified = await waitFor("carol's device to be cross-signed for dave", 20000, async () => {
    const s = await dave.getCrypto().getDeviceVerificationStatus(carol.getUserId(), carol.getDeviceId());
    return s?.signedByOwner ? s : null;
  });
  assert.ok(verified.signedByOwner);
  const identity = await dave.getCrypto().getUserVerificationStatus(carol.getUserId());
  assert.equal(identity.isCrossSigningVerified(), false);  // Dave has not verified Carol himself
});
