// The naming check (.clang-tidy's identifier-naming rules) as a compiler plugin: the gate's build
// checks the names of every file it compiles on the syntax tree it builds anyway, instead of a
// second parse by clang-tidy. Only what the compile itself parsed is walked, not what it read from a
// precompiled header: that header's own compile checks those names. A name that breaks the
// convention fails the compile.
//
//   clang++-16 -fplugin=drovanel_names.so -Xclang -add-plugin -Xclang drovanel-names ...

#include <memory>
#include <string>
#include <vector>

#include <clang-tidy/ClangTidy.h>
#include <clang-tidy/ClangTidyDiagnosticConsumer.h>
#include <clang-tidy/ClangTidyModule.h>
#include <clang-tidy/ClangTidyOptions.h>
#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendOptions.h>
#include <clang/Frontend/FrontendPluginRegistry.h>
#include <clang/Frontend/MultiplexConsumer.h>

namespace {

// Owns what the check reports through, for as long as the compile runs it.
class NamesConsumer : public clang::MultiplexConsumer {
  public:
    NamesConsumer(clang::CompilerInstance& compiler, std::unique_ptr<clang::tidy::ClangTidyContext> context,
                  clang::tidy::ClangTidyDiagnosticConsumer& findings,
                  std::unique_ptr<clang::DiagnosticsEngine> check_diagnostics,
                  std::vector<std::unique_ptr<clang::ASTConsumer>> checks)
        : clang::MultiplexConsumer(std::move(checks)),
          compiler_(compiler),
          context_(std::move(context)),
          findings_(findings),
          check_diagnostics_(std::move(check_diagnostics)) {}

    bool HandleTopLevelDecl(clang::DeclGroupRef group) override {
        for (auto* decl : group) parsed_.push_back(decl);
        return clang::MultiplexConsumer::HandleTopLevelDecl(group);
    }

    void HandleTranslationUnit(clang::ASTContext& ast) override {
        ast.setTraversalScope(parsed_);
        clang::MultiplexConsumer::HandleTranslationUnit(ast);
        report(findings_.take());
    }

  private:
    // Each finding as the compiler's own warning at its place, then one error, so that the compile
    // fails (-Werror leaves a plugin's warnings as they are).
    void report(const std::vector<clang::tidy::ClangTidyError>& found) {
        if (found.empty()) return;
        auto& diagnostics = compiler_.getDiagnostics();
        auto& sources = compiler_.getSourceManager();
        const unsigned warning = diagnostics.getCustomDiagID(clang::DiagnosticsEngine::Warning, "%0 [%1]");
        for (const auto& finding : found) {
            clang::SourceLocation place;
            if (auto file = sources.getFileManager().getFile(finding.Message.FilePath)) {
                place = sources.getComposedLoc(sources.getOrCreateFileID(*file, clang::SrcMgr::C_User),
                                               finding.Message.FileOffset);
            }
            diagnostics.Report(place, warning) << finding.Message.Message << finding.DiagnosticName;
        }
        const unsigned error = diagnostics.getCustomDiagID(
            clang::DiagnosticsEngine::Error, "%0 name(s) above break the naming convention (.clang-tidy)");
        diagnostics.Report(error) << static_cast<unsigned>(found.size());
    }

    clang::CompilerInstance& compiler_;
    std::unique_ptr<clang::tidy::ClangTidyContext> context_;
    clang::tidy::ClangTidyDiagnosticConsumer& findings_;
    std::unique_ptr<clang::DiagnosticsEngine> check_diagnostics_;
    std::vector<clang::Decl*> parsed_;
};

class NamesAction : public clang::PluginASTAction {
  protected:
    bool ParseArgs(const clang::CompilerInstance&, const std::vector<std::string>&) override { return true; }

    // The action itself goes once its consumer is made: the consumer owns what the check needs.
    std::unique_ptr<clang::ASTConsumer> CreateASTConsumer(clang::CompilerInstance& compiler,
                                                          llvm::StringRef file) override {
        // The options of the .clang-tidy nearest the compiled file, as clang-tidy reads them, for every
        // file it includes too: looked up per included file, the rules were not found for headers
        // whenever the compiled file lies outside the source tree, as a unity batch does.
        clang::tidy::ClangTidyOptions one_rule_set;
        one_rule_set.CheckOptions["readability-identifier-naming.GetConfigPerFile"] = "false";
        // CMake marks what a precompiled header includes as system headers: there the header filter
        // alone tells ours from the others. (Elsewhere system headers are skipped: a third of the
        // build's time went on judging their names.)
        one_rule_set.SystemHeaders = compiler.getFrontendOpts().ProgramAction == clang::frontend::GeneratePCH;
        auto context = std::make_unique<clang::tidy::ClangTidyContext>(
            std::make_unique<clang::tidy::FileOptionsProvider>(clang::tidy::ClangTidyGlobalOptions(),
                                                               clang::tidy::ClangTidyOptions::getDefaults(),
                                                               one_rule_set));
        // Keeps what clang-tidy would print: the header filter, NOLINT, no system headers (the
        // engine owns it).
        auto* findings = new clang::tidy::ClangTidyDiagnosticConsumer(*context);
        auto check_diagnostics = std::make_unique<clang::DiagnosticsEngine>(
            new clang::DiagnosticIDs, new clang::DiagnosticOptions, findings);
        context->setDiagnosticsEngine(check_diagnostics.get());
        context->setSourceManager(&compiler.getSourceManager());
        context->setCurrentFile(file);
        context->setASTContext(&compiler.getASTContext());
        clang::tidy::ClangTidyASTConsumerFactory factory(*context);
        std::vector<std::unique_ptr<clang::ASTConsumer>> checks;
        checks.push_back(factory.createASTConsumer(compiler, file));
        return std::make_unique<NamesConsumer>(compiler, std::move(context), *findings,
                                               std::move(check_diagnostics), std::move(checks));
    }

    ActionType getActionType() override { return AddAfterMainAction; }
};

}  // namespace

static clang::FrontendPluginRegistry::Add<NamesAction> registration("drovanel-names",
                                                                    "the naming convention of .clang-tidy");

// The readability module registers the check when its object is linked in; this reference keeps it.
namespace clang::tidy {
extern volatile int ReadabilityModuleAnchorSource;  // NOLINT(readability-identifier-naming)
static int readability_module_anchor [[maybe_unused]] = ReadabilityModuleAnchorSource;
}  // namespace clang::tidy
