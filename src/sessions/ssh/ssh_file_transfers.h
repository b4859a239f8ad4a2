#pragma once
// Uploads and downloads of the SSH file browser. Placeholder: the menus and
// the "Upload..." button call these; the transfers themselves come later.
class SSHSession;

class SshFileTransfers {
  public:
    explicit SshFileTransfers(SSHSession&) {}
    SshFileTransfers(const SshFileTransfers&) = delete;
    SshFileTransfers& operator=(const SshFileTransfers&) = delete;

    void open_upload_dialog() {}
    void download_selected_file() {}
};
