#pragma once
// Process-wide allocator settings, set once at the start of main().

// Buffers of 128 KiB and more (shell and SFTP channel buffers, images) are
// mapped on their own and go back to the system when freed. Without this the
// allocator raises the limit after the first such free and keeps the memory
// of many streaming sessions in its heaps for good.
void keep_large_buffers_returnable();
