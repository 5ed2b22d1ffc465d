// The language-server symbol source: the four questions the context engine
// asks of language servers (the symbols of a file, the calls going out of a
// symbol, the references to a position, the symbols of the workspace),
// over a pool of running servers.
//
//   auto pool = std::make_shared<qvl::lspclient::Pool>(qvl::lspclient::StartLanguageServer,
//                                                      std::chrono::seconds(300));
//   auto src = std::make_shared<qvl::ctxpack::PooledSource>(pool);
//   qvl::ctxpack::Engine eng(src);
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runner/internal/codemap/lspclient/lspclient.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::ctxpack {

// The symbol source over a language-server pool.
class PooledSource : public LspSource {
 public:
  // Reads a file's whole text by its full path.
  using ReadFunc = std::function<Result<std::string>(const std::string& path)>;

  explicit PooledSource(std::shared_ptr<lspclient::Pool> pool, ReadFunc read = nullptr);
  ~PooledSource() override;

  Result<std::vector<LspSymbol>> DocumentSymbols(const Context& ctx, const std::string& root,
                                                 const std::string& file) override;
  Result<std::vector<CallTarget>> OutgoingCalls(const Context& ctx, const std::string& root, const std::string& file,
                                                const std::string& name, int line, int ch) override;
  Result<std::vector<Reference>> References(const Context& ctx, const std::string& root, const std::string& file,
                                            int line, int ch) override;
  Result<std::vector<LspSymbol>> WorkspaceSymbols(const Context& ctx, const std::string& root,
                                                  const std::string& query) override;
  Result<std::vector<LspSymbol>> DocumentSymbolsWhere(const Context& ctx, const std::string& root,
                                                      const std::string& file,
                                                      const std::function<bool(const LspSymbol&)>& want) override;
  // As DocumentSymbols, also saying whether the list stopped at its cap.
  [[nodiscard]] Result<std::pair<std::vector<LspSymbol>, bool>> DocumentSymbolsBudget(const Context& ctx,
                                                                                      const std::string& root,
                                                                                      const std::string& file);

  struct Live;

 private:
  Result<std::shared_ptr<Live>> LiveFor(const Context& ctx, const std::string& root, const std::string& lang,
                                        const std::string& file);
  struct Doc;
  Result<Doc> DocFor(const Context& ctx, const std::string& root, const std::string& file);

  std::shared_ptr<lspclient::Pool> pool_;
  ReadFunc read_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Live>> live_;
  struct Steps;
  std::shared_ptr<Steps> steps_;
};

// Internal steps, exposed for tests.
namespace internal {
// "file://" + the path, percent-escaped where a URL path cannot hold it.
[[nodiscard]] std::string FileURI(std::string_view path);
// The path of a "file" URI, or "" for any other URI.
[[nodiscard]] std::string URIPath(std::string_view uri);
// The language id sent with a document of this path.
[[nodiscard]] std::string_view LanguageID(std::string_view path);
// Collects a document-symbol answer: the symbols and whether it was cut.
[[nodiscard]] std::pair<std::vector<LspSymbol>, bool> CollectSymbols(const base::Json& answer);
// The symbols of a document-symbol answer that `want` keeps, with no cap.
[[nodiscard]] std::vector<LspSymbol> CollectSymbolsWhere(const base::Json& answer,
                                                         const std::function<bool(const LspSymbol&)>& want);
// Places what a server points to: in the repository, outside it, or nowhere.
[[nodiscard]] CallTarget Classify(const std::string& root, const std::string& name, const std::string& detail,
                                  const std::string& uri);
}  // namespace internal

}  // namespace qvl::ctxpack
