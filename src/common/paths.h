#pragma once
#include <filesystem>
#include <string>

// The user's home folder: $HOME, else the passwd entry. Stores default to it;
// tests point HOME at a fresh temporary folder.
std::filesystem::path home_dir();

// name joined to the installed resource folder, or to the working folder
// when there is none. Callers check that the file exists.
std::filesystem::path resource_path(const std::string& name);
