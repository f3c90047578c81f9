#pragma once

namespace quillmere {

/// The bands the diarizer's cepstra can be read from, each with its background model: 60 Hz to
/// 7.6 kHz, 60 Hz to 3.8 kHz (the telephone's band), and 300 Hz to 3.8 kHz (a telephone line's,
/// for recordings whose voices carry nothing below 300 Hz).
enum class CepstralBand { wide, narrow, line };

}  // namespace quillmere
