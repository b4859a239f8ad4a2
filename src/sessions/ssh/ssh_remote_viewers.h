#pragma once
// The remote text editor and the image viewer of the SSH file browser.
// Placeholder: the menus and the terminal call these; the windows come later.
#include <string>

class SSHSession;

class SshRemoteViewers {
  public:
    explicit SshRemoteViewers(SSHSession&) {}
    SshRemoteViewers(const SshRemoteViewers&) = delete;
    SshRemoteViewers& operator=(const SshRemoteViewers&) = delete;

    void view_remote_image() {}
    void open_nano_editor_from_menu() {}
    void open_nano_editor_with_path(const std::string&) {}
};
