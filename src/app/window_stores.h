#pragma once
// The stores of the main window, created in this order: crypto_manager,
// cred_manager, settings_manager, session_state_manager, recycle_bin_manager,
// sound_manager, command_history_manager, login_history_manager,
// error_log_manager. All null when the window refused to start.
#include <memory>

class CryptoManager;
class CredentialsManager;
class SettingsManager;
class SessionStateManager;
class RecycleBinManager;
class SoundManager;
class CommandHistoryManager;
class LoginHistoryManager;
class ErrorLogManager;

struct WindowStores {
    WindowStores();
    ~WindowStores();
    std::unique_ptr<CryptoManager> crypto_manager;
    std::unique_ptr<CredentialsManager> cred_manager;
    std::unique_ptr<SettingsManager> settings_manager;
    std::unique_ptr<SessionStateManager> session_state_manager;
    std::unique_ptr<RecycleBinManager> recycle_bin_manager;
    std::unique_ptr<SoundManager> sound_manager;
    std::unique_ptr<CommandHistoryManager> command_history_manager;
    std::unique_ptr<LoginHistoryManager> login_history_manager;
    std::unique_ptr<ErrorLogManager> error_log_manager;
};
