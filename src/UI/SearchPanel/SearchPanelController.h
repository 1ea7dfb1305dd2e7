#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class ClipStore;
class PasteService;
class QLineEdit;

// The transcript history panel along the bottom of the main screen.
class SearchPanelController : public QObject {
    Q_OBJECT
public:
    static SearchPanelController& shared();

    // Both set once at launch, before setup().
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }
    PasteService* pasteService() const { return m_pasteService.get(); }
    void setPasteService(std::shared_ptr<PasteService> service) { m_pasteService = std::move(service); }

    // Creates the panel window and starts following the recording state.
    void setup();
    void buildContentView(QWidget* window);

    // Shows or hides the panel; nothing before setup().
    void toggle();
    // Shows the panel with the record of that data hash selected.
    void revealClip(const QString& hash);
    // Shows the panel when it is hidden.
    void revealPanel();

    QWidget* window() const { return m_window; }
    std::optional<QString> pendingRevealHash() const { return m_pendingRevealHash; }

private:
    void voicePipelineStateDidChange();
    void reload();

    ClipStore* m_clipStore = nullptr;
    std::shared_ptr<PasteService> m_pasteService;
    QPointer<QWidget> m_window;
    QLineEdit* m_searchField = nullptr;
    std::optional<QString> m_pendingRevealHash;
};
