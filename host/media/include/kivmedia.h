#pragma once

// The audio services of the desktop host: the call ringtone, noise
// suppression of the microphone capture, push-to-talk state, voice notes and
// the microphone check. Plain C; strings are zero-terminated UTF-8 device ids
// (PulseAudio sink and source names, as the system's device list gives them;
// the empty string is the default device). Call from one thread.

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KIV_MEDIA_EXPORT __attribute__((visibility("default")))
#else
#define KIV_MEDIA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// True when the ringtone started on the output (volume 0..100).
KIV_MEDIA_EXPORT bool KivPlayRingtone(const char* output_device, int32_t volume);
KIV_MEDIA_EXPORT void KivStopRingtone(void);

KIV_MEDIA_EXPORT void KivSetNoiseSuppression(bool enabled);
// 10 ms frames of microphone audio that went through noise suppression.
KIV_MEDIA_EXPORT int32_t KivProcessedMicrophoneFrames(void);

// A voice binding (key code bits 0..7, modifier set bits 8..11); 0 turns it off.
KIV_MEDIA_EXPORT void KivSetPushToTalk(int32_t binding);
KIV_MEDIA_EXPORT bool KivPushToTalkPressed(void);

// Voice notes: 48 kHz mono 16-bit PCM in a WAV file.
KIV_MEDIA_EXPORT bool KivStartVoiceNote(const char* input_device);
// Ends the recording; the size of its complete WAV file, 0 when nothing was recorded.
KIV_MEDIA_EXPORT int32_t KivVoiceNoteWavSize(void);
// Copies the whole WAV file; false when size is too small or there is none.
KIV_MEDIA_EXPORT bool KivCopyVoiceNoteWav(uint8_t* buffer, int32_t size);

// The microphone check: record, then play back what was recorded.
KIV_MEDIA_EXPORT bool KivStartMicrophoneCheck(const char* input_device);
// Ends the test recording; its length in milliseconds, 0 when nothing was recorded.
KIV_MEDIA_EXPORT int32_t KivFinishMicrophoneCheck(void);
KIV_MEDIA_EXPORT bool KivPlayMicrophoneCheck(const char* output_device);
KIV_MEDIA_EXPORT void KivStopMicrophoneCheckPlayback(void);
// 48 kHz frames of the test recording played so far.
KIV_MEDIA_EXPORT int32_t KivMicrophoneCheckPlayedFrames(void);
// Ends and drops the test recording, its playback and the voice-note recording.
KIV_MEDIA_EXPORT void KivClearMicrophoneCheck(void);

#ifdef __cplusplus
}
#endif
