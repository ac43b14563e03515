/*
 * Gives run_application the factories for the GTK shell and the embedded web interface, and
 * returns its result as exit code.
 */
#include "main/run_application.h"
#include "shell/gtk/embedded_assets.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  quillory::Startup startup;
  startup.make_shell = quillory::shell::make_gtk_shell;
  startup.make_assets = [] {
    return std::make_unique<quillory::shell::EmbeddedAssetTable>(quillory::shell::embedded_assets());
  };
  return quillory::run_application(argc, argv, startup);
}
