// Keeps the per-area core libraries non-empty while an area has no sources yet.
void tovarin_anchor() {}
