#pragma once

class ClipStore;

// The AI assist window.
class AIAssistWindowController {
public:
    static AIAssistWindowController& shared();

    // Set once at launch.
    ClipStore* clipStore() const { return m_clipStore; }
    void setClipStore(ClipStore* store) { m_clipStore = store; }

private:
    ClipStore* m_clipStore = nullptr;
};
