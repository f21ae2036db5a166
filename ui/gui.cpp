#include "ui/gui.h"

GuiServices* gui = nullptr;
