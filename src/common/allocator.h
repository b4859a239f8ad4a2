#pragma once
// Process-wide allocator settings, set once at the start of main().

// Buffers of 128 KiB and more (shell and SFTP channel buffers, images) are
// mapped on their own and go back to the system when freed. Without this the
// allocator raises the limit after the first such free and keeps the memory
// of many streaming sessions in its heaps for good.
//
// The heaps grow and shrink in steps of megabytes, not of 128 KiB: each step
// takes the process's address-space lock, which hundreds of connection
// threads starting at once keep busy, and the UI thread waited on it for
// over 100 ms while a fleet was restored.
void tune_allocator();
