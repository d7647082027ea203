#pragma once
// The take in progress, held in AppState.recording while the hotkey is down.
// (Its fields arrive with the audio capture work.)

namespace mirelon_dalnik::audio {

struct Recording {};

}  // namespace mirelon_dalnik::audio
