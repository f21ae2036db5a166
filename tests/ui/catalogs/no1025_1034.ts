<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="1023">
        <source>Project</source>
        <translation>Projekt</translation>
    </message>
    <message id="1026">
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message id="1024">
        <source>Scale quality</source>
        <translation>Skalierungsqualität</translation>
    </message>
    <message id="1027">
        <source>Poor</source>
        <translation>Einfach</translation>
    </message>
    <message id="1028">
        <source>Good (Photos)</source>
        <translation>Gut (Fotos)</translation>
    </message>
    <message id="1029">
        <source>Good (Figures)</source>
        <translation>Gut (Grafiken)</translation>
    </message>
    <message id="1014">
        <source>Preview</source>
        <translation>Vorschau (100 %)</translation>
    </message>
    <message id="1011">
        <source>_Main</source>
        <translation>_Haupt</translation>
    </message>
    <message id="1036">
        <source>Cannot write %s:
%s</source>
        <translation>%d %s %s</translation>
    </message>
</context>
</TS>
