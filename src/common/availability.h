#pragma once
// Set once at start, before the main window exists. Code that needs a
// facility tests its flag and reports the absence instead of failing.
inline bool CRYPTOGRAPHY_AVAILABLE = true;
inline bool IMAGING_AVAILABLE = true;
inline bool PDF_AVAILABLE = true;
inline bool SERIAL_AVAILABLE = true;
inline bool AUDIO_AVAILABLE = true;

// Probes the libraries this build links; called by main().
void detect_availability();
