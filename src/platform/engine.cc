#include "platform/database.h"
#include "platform/sqlite_engine.h"

namespace {

class DefaultEngine : public DbEngine {
 public:
  std::unique_ptr<Database> OpenDatabase(const std::string& path, bool) override {
    return OpenSqliteDatabase(path);
  }
};

}  // namespace

DbEngine& Engine() {
  static DefaultEngine* engine = new DefaultEngine;  // kept until the process ends
  return *engine;
}
