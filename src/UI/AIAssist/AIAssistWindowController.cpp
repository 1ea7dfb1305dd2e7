#include "UI/AIAssist/AIAssistWindowController.h"

AIAssistWindowController& AIAssistWindowController::shared()
{
    static auto* controller = new AIAssistWindowController();
    return *controller;
}
