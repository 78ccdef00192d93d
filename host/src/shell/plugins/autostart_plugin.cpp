/*
 * Builds a launchd property list that starts the application at login, and writes, removes or
 * checks for it in the launch agents folder. launch_agent_plist first validates every text through
 * xml_text, then emits a dictionary with Label, ProgramArguments and RunAtLoad through
 * QXmlStreamWriter. AutostartPlugin::enable puts the executable first and the stored arguments
 * after it, creates the folder and writes the file atomically. disable deletes the file, and
 * is_enabled only checks that a regular file is there. handle maps the three commands to these
 * methods and answers with null, a boolean or the error.
 */
#include "shell/plugins/autostart_plugin.h"

#include <fmt/format.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QXmlStreamWriter>
#include <system_error>
#include <utility>

#include "shell/plugins/store_plugin.h"
#include "support/log.h"

namespace quorvane::shell {
namespace {

const auto& logger() {
  static const auto instance = log::module("autostart");
  return instance;
}

// Owner may read and write; everyone else may only read.
constexpr mode_t kAgentFileMode = 0644;
constexpr std::string_view kPlistDoctype =
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
    R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";

// XML 1.0 carries no control characters other than tab, line feed and carriage return, and the
// text must be UTF-8 to survive the round trip.
Result<QString> xml_text(std::string_view text) {
  // Only bytes below 0x20 are checked here; bytes at 0x80 and up pass this loop and are left to
  // the UTF-8 test below.
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return Error{fmt::format("launch agent text {:?} holds a control character", text)};
    }
  }
  QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  QString decoded = QString::fromUtf8(bytes);
  // fromUtf8 replaces invalid sequences, so a byte string that does not re-encode to exactly
  // itself was not valid UTF-8; a lone 0xFF byte, for example, comes back as the three-byte
  // replacement character.
  if (decoded.toUtf8() != bytes) {
    return Error{fmt::format("launch agent text {:?} is not UTF-8", text)};
  }
  return decoded;
}

}  // namespace

std::filesystem::path default_launch_agents_dir() {
  return std::filesystem::path(QDir::homePath().toStdString()) / "Library" / "LaunchAgents";
}

Result<std::string> launch_agent_plist(std::string_view label,
                                       const std::vector<std::string>& program_arguments) {
  auto label_text = xml_text(label);
  if (!label_text) return Error{label_text.error()};
  QStringList arguments;
  for (const std::string& argument : program_arguments) {
    auto text = xml_text(argument);
    if (!text) return Error{text.error()};
    arguments << *text;
  }

  QByteArray out;
  QXmlStreamWriter writer(&out);
  writer.setAutoFormatting(true);
  writer.setAutoFormattingIndent(-1);  // one tab, as property list tools write them
  writer.writeStartDocument();
  writer.writeDTD(QString::fromUtf8(kPlistDoctype.data(), kPlistDoctype.size()));
  writer.writeStartElement("plist");
  writer.writeAttribute("version", "1.0");
  writer.writeStartElement("dict");
  writer.writeTextElement("key", "Label");
  writer.writeTextElement("string", *label_text);
  writer.writeTextElement("key", "ProgramArguments");
  writer.writeStartElement("array");
  for (const QString& argument : arguments) writer.writeTextElement("string", argument);
  writer.writeEndElement();
  writer.writeTextElement("key", "RunAtLoad");
  // writeEndDocument closes the still open dict and plist elements.
  writer.writeEmptyElement("true");
  writer.writeEndDocument();
  return out.toStdString();
}

AutostartPlugin::AutostartPlugin(std::string app_name, std::filesystem::path executable,
                                 std::vector<std::string> arguments,
                                 std::filesystem::path agents_dir)
    : app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      agents_dir_(std::move(agents_dir)) {}

std::filesystem::path AutostartPlugin::agent_file() const {
  return agents_dir_ / (app_name_ + ".plist");
}

Status AutostartPlugin::enable() const {
  // A slash would place the file in a subfolder or elsewhere through agent_file, and an empty name
  // would give a file called just ".plist".
  if (app_name_.empty() || app_name_.find('/') != std::string::npos) {
    return Error{fmt::format("invalid launch agent name {:?}", app_name_)};
  }
  std::vector<std::string> program{executable_.string()};
  program.insert(program.end(), arguments_.begin(), arguments_.end());
  auto plist = launch_agent_plist(app_name_, program);
  if (!plist) return Error{plist.error()};

  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  std::filesystem::create_directories(agents_dir_, ec);
  if (ec) {
    return Error{fmt::format("failed to create {}: {}", agents_dir_.string(), ec.message())};
  }
  if (auto written = write_file_atomically(agent_file(), *plist, kAgentFileMode); !written) {
    return written;
  }
  logger()->info("[autostart] enabled: {}", agent_file().string());
  return ok_status();
}

Status AutostartPlugin::disable() const {
  std::error_code ec;
  // A missing file is not an error: remove returns false without setting the error code, so
  // disable still succeeds and only logs when something was removed.
  bool removed = std::filesystem::remove(agent_file(), ec);
  if (ec) {
    return Error{fmt::format("failed to remove {}: {}", agent_file().string(), ec.message())};
  }
  if (removed) logger()->info("[autostart] disabled: {}", agent_file().string());
  return ok_status();
}

bool AutostartPlugin::is_enabled() const {
  std::error_code ec;
  // Any error, such as a denied permission, reads as not enabled.
  return std::filesystem::is_regular_file(agent_file(), ec);
}

bool AutostartPlugin::handle(std::string_view command, const Json& /*args*/,
                             const Caller& /*caller*/, Responder respond) {
  if (command == "is_enabled") {
    respond(Json(is_enabled()));
    return true;
  }
  // Failures of enable and disable are logged and sent back as the error; success answers null.
  Status status = ok_status();
  if (command == "enable") {
    status = enable();
  } else if (command == "disable") {
    status = disable();
  } else {
    return false;
  }
  if (!status) {
    logger()->error("[autostart] {}: {}", command, status.error());
    respond(Error{status.error()});
  } else {
    respond(Json(nullptr));
  }
  return true;
}

}  // namespace quorvane::shell
