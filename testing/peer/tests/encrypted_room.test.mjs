// Two peers register, share an encrypted room and read each other's message.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { control, register, startPeer, waitFor, sdk } from "../peer.mjs";

const clients = [];
after(() => clients.forEach((c) => c.stopClient()));

test("two peers exchange an encrypted message through the double", { timeout: 60000 }, async () => {
  const token = "peer-invite-" + Math.random().toString(36).slice(2);
  await control("PUT", "registration", { tokens: { [token]: -1 } });
  const suffix = Math.random().toString(36).slice(2, 8);
  const password = "correct horse battery staple";
  await register(`alice${suffix}`, password, token);
  await register(`bob${suffix}`, password, token);

  const alice = await startPeer(`alice${suffix}`, password);
  const bob = await startPeer(`bob${suffix}`, password);
  clients.push(alice, bob);

  bob.on(sdk.RoomMemberEvent.Membership, (_event, member) => {
    if (member.userId === bob.getUserId() && member.membership === "invite") bob.joinRoom(member.roomId);
  });

  const { room_id: roomId } = await alice.createRoom({
    preset: "private_chat",
    invite: [bob.getUserId()],
    initial_state: [
      { type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } },
    ],
  });
  await waitFor("bob to join", 20000, () =>
    alice.getRoom(roomId)?.getMember(bob.getUserId())?.membership === "join",
  );
  assert.ok(alice.getRoom(roomId).hasEncryptionStateEvent());

  const { event_id: eventId } = await alice.sendMessage(roomId, {
    msgtype: "m.text",
    body: "Привет, Боб",
  });

  const seen = await waitFor("bob to decrypt", 20000, async () => {
    const event = bob.getRoom(roomId)?.findEventById(eventId);
    if (!event) return null;
    await bob.decryptEventIfNeeded(event);
    return event.isDecryptionFailure() ? null : event;
  });
  assert.equal(seen.getWireType(), "m.room.encrypted");
  assert.equal(seen.getType(), "m.room.message");
  assert.equal(seen.getContent().body, "Привет, Боб");
  assert.equal(seen.getSender(), alice.getUserId());

  // The double only ever stored ciphertext for this room.
  const { requests } = await control("GET", "requests?path=/send/m.room.encrypted/");
  assert.ok(requests.length >= 1);
  assert.ok(requests.every((r) => !r.body.includes("Привет")));
});
