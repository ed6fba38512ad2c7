// A real LiveKit client (@livekit/rtc-node) driven over JSON lines, as the
// interoperability peer of our LiveKit client and test server.
//   node livekit-peer.mjs
// Each input line {"id", "op", ...} gets one output line {"id", "value"} or
// {"id", "error"}; room events come unasked as {"event", ...} lines:
// participantConnected / participantDisconnected {identity, sid},
// trackPublished / trackSubscribed {identity, trackSid, kind, source},
// trackMuted / trackUnmuted {identity, trackSid}, activeSpeakers {identities},
// reconnecting, reconnected, disconnected {reason}.
// Ops: connect {url, token} (answers {identity, sid, room, participants});
// participants (every remote participant with its tracks); publishTone
// {frequency?, amplitude?} (a microphone track fed with a sine, answers
// {trackSid}); mute {muted}; unpublish; energy {identity} (the audio received
// from that participant: frames so far, and the RMS and peak of the last
// half second, 0..1); disconnect; stop. The process ends after "stop" or
// when its input closes.
import { createInterface } from "node:readline";
import {
  AudioFrame,
  AudioSource,
  AudioStream,
  LocalAudioTrack,
  Room,
  RoomEvent,
  TrackKind,
  TrackPublishOptions,
  TrackSource,
  dispose,
} from "@livekit/rtc-node";

const kRate = 48000;
const kFrame = kRate / 100; // 10 ms
const kWindow = 50; // frames in the energy window: 0.5 s

let room = null;
let tone = null; // {source, track, publication, running}
const received = new Map(); // identity -> {frames, recent: [{sumSquares, samples, peak}]}

const write = (object) => process.stdout.write(JSON.stringify(object) + "\n");
const emit = (event, fields = {}) => write({ event, ...fields });

const sourceName = (source) =>
  ({
    [TrackSource.SOURCE_CAMERA]: "camera",
    [TrackSource.SOURCE_MICROPHONE]: "microphone",
    [TrackSource.SOURCE_SCREENSHARE]: "screen",
    [TrackSource.SOURCE_SCREENSHARE_AUDIO]: "screenAudio",
  })[source] ?? "unknown";
const kindName = (kind) => (kind === TrackKind.KIND_VIDEO ? "video" : "audio");

function describeTrack(publication, participant) {
  return {
    identity: participant.identity,
    trackSid: publication.sid,
    kind: kindName(publication.kind),
    source: sourceName(publication.source),
    muted: !!publication.muted,
  };
}

function describeParticipant(participant) {
  return {
    identity: participant.identity,
    sid: participant.sid,
    name: participant.name,
    tracks: [...participant.trackPublications.values()].map((t) => describeTrack(t, participant)),
  };
}

async function measure(track, identity) {
  const stats = { frames: 0, recent: [] };
  received.set(identity, stats);
  const stream = new AudioStream(track, { sampleRate: kRate, numChannels: 1 });
  for await (const frame of stream) {
    let sumSquares = 0;
    let peak = 0;
    for (const sample of frame.data) {
      const v = sample / 32768;
      sumSquares += v * v;
      peak = Math.max(peak, Math.abs(v));
    }
    stats.frames += 1;
    stats.recent.push({ sumSquares, samples: frame.data.length, peak });
    if (stats.recent.length > kWindow) stats.recent.shift();
  }
}

function watch(r) {
  r.on(RoomEvent.ParticipantConnected, (p) =>
    emit("participantConnected", { identity: p.identity, sid: p.sid }),
  );
  r.on(RoomEvent.ParticipantDisconnected, (p) =>
    emit("participantDisconnected", { identity: p.identity, sid: p.sid }),
  );
  r.on(RoomEvent.TrackPublished, (publication, p) =>
    emit("trackPublished", describeTrack(publication, p)),
  );
  r.on(RoomEvent.TrackSubscribed, (track, publication, p) => {
    emit("trackSubscribed", describeTrack(publication, p));
    if (track.kind === TrackKind.KIND_AUDIO)
      measure(track, p.identity).catch((e) => emit("error", { message: String(e) }));
  });
  r.on(RoomEvent.TrackMuted, (publication, p) =>
    emit("trackMuted", { identity: p.identity, trackSid: publication.sid }),
  );
  r.on(RoomEvent.TrackUnmuted, (publication, p) =>
    emit("trackUnmuted", { identity: p.identity, trackSid: publication.sid }),
  );
  r.on(RoomEvent.ActiveSpeakersChanged, (speakers) =>
    emit("activeSpeakers", { identities: speakers.map((s) => s.identity) }),
  );
  r.on(RoomEvent.Reconnecting, () => emit("reconnecting"));
  r.on(RoomEvent.Reconnected, () => emit("reconnected"));
  r.on(RoomEvent.Disconnected, (reason) => emit("disconnected", { reason }));
}

async function feedTone(state, frequency, amplitude) {
  let phase = 0;
  const step = (2 * Math.PI * frequency) / kRate;
  while (state.running) {
    const data = new Int16Array(kFrame);
    for (let i = 0; i < kFrame; ++i) {
      data[i] = Math.round(Math.sin(phase) * amplitude * 32767);
      phase += step;
    }
    // Waits while the source's queue is full, so the tone runs in real time.
    await state.source.captureFrame(new AudioFrame(data, kRate, 1, kFrame));
  }
}

// The client keeps local mute out of its public surface; its own FFI call does it.
function setMuted(track, muted) {
  globalThis._ffiClientInstance.request({
    message: { case: "localTrackMute", value: { trackHandle: track.ffi_handle.handle, mute: muted } },
  });
}

const need = () => {
  if (!room) throw new Error("not connected");
  return room;
};

const ops = {
  async connect({ url, token }) {
    if (room) throw new Error("already connected");
    const r = new Room();
    watch(r);
    await r.connect(url, token, { autoSubscribe: true, dynacast: false });
    room = r;
    return {
      identity: r.localParticipant.identity,
      sid: r.localParticipant.sid,
      room: r.name,
      participants: [...r.remoteParticipants.values()].map(describeParticipant),
    };
  },
  participants() {
    return [...need().remoteParticipants.values()].map(describeParticipant);
  },
  async publishTone({ frequency = 440, amplitude = 0.5 }) {
    const r = need();
    if (tone) throw new Error("already publishing");
    const source = new AudioSource(kRate, 1);
    const track = LocalAudioTrack.createAudioTrack("tone", source);
    const options = new TrackPublishOptions();
    options.source = TrackSource.SOURCE_MICROPHONE;
    const state = { source, track, running: true };
    feedTone(state, frequency, amplitude).catch((e) => emit("error", { message: String(e) }));
    state.publication = await r.localParticipant.publishTrack(track, options);
    tone = state;
    return { trackSid: state.publication.sid };
  },
  mute({ muted }) {
    if (!tone) throw new Error("nothing published");
    setMuted(tone.track, !!muted);
    return true;
  },
  async unpublish() {
    if (!tone) throw new Error("nothing published");
    const state = tone;
    tone = null;
    state.running = false;
    await need().localParticipant.unpublishTrack(state.publication.sid);
    await state.track.close();
    return true;
  },
  energy({ identity }) {
    const stats = received.get(identity);
    if (!stats) return { frames: 0, rms: 0, peak: 0 };
    let sumSquares = 0;
    let samples = 0;
    let peak = 0;
    for (const f of stats.recent) {
      sumSquares += f.sumSquares;
      samples += f.samples;
      peak = Math.max(peak, f.peak);
    }
    return { frames: stats.frames, rms: samples ? Math.sqrt(sumSquares / samples) : 0, peak };
  },
  async disconnect() {
    if (tone) tone.running = false;
    tone = null;
    if (room) await room.disconnect();
    room = null;
    return true;
  },
};

async function stop() {
  try {
    await ops.disconnect();
  } catch {
    // ending anyway
  }
  await dispose();
  process.exit(0);
}

// One request at a time, in order, so a test sees its answers in sequence.
let queue = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  queue = queue.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      write({ error: "unreadable request" });
      return;
    }
    const { id, op } = request;
    if (op === "stop") {
      write({ id, value: true });
      await stop();
      return;
    }
    const handler = ops[op];
    if (!handler) {
      write({ id, error: `unknown op ${op}` });
      return;
    }
    try {
      write({ id, value: (await handler(request)) ?? null });
    } catch (e) {
      write({ id, error: String(e?.message ?? e) });
    }
  });
});
lines.on("close", () => {
  queue.then(stop);
});
