/*
 * Makes and removes a temporary folder through GLib and the filesystem library, and moves whole
 * files in and out of strings in binary mode, so bytes pass unchanged.
 */
#include "support/Files.h"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brimvale::testing {

TempDir::TempDir(std::string_view prefix) {
  const std::string pattern = std::string(prefix) + "-XXXXXX";
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp(pattern.c_str(), &error);
  if (!made) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot make a temporary folder: " + message);
  }
  path_ = made;
  g_free(made);
}

TempDir::~TempDir() {
  // The error_code overload reports a failure instead of throwing it, which would end the program
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::filesystem::path& relative, std::string_view bytes) const {
  if (!writeFile(path_ / relative, bytes))
    throw std::runtime_error("cannot write " + (path_ / relative).string());
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush pushes buffered bytes out before the stream is judged. A folder that could not be
  // made shows here too, as the open then fails, so ec goes unread.
  return static_cast<bool>(out.flush());
}

}  // namespace brimvale::testing
