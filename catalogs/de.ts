<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="1011">
        <source>_Main</source>
        <translation>_Haupt</translation>
    </message>
    <message id="1012">
        <source>_Options</source>
        <translation>_Optionen</translation>
    </message>
    <message id="1013">
        <source>_Convert</source>
        <translation>_Umwandeln</translation>
    </message>
    <message id="1014">
        <source>Preview</source>
        <translation>Vorschau</translation>
    </message>
    <message id="1015">
        <source>Path &amp; Format</source>
        <translation>Pfad &amp; Format</translation>
    </message>
    <message id="1016">
        <source>Source:</source>
        <translation>Quelle:</translation>
    </message>
    <message id="1017">
        <source>Destination:</source>
        <translation>Ziel:</translation>
    </message>
    <message id="1018">
        <source>Destination Format:</source>
        <translation>Zielformat:</translation>
    </message>
    <message id="1019">
        <source>JPEG settings</source>
        <translation>JPEG-Einstellungen</translation>
    </message>
    <message id="1020">
        <source>Quality:</source>
        <translation>Qualität:</translation>
    </message>
    <message id="1021">
        <source>Smooth:</source>
        <translation>Glättung:</translation>
    </message>
    <message id="1022">
        <source>Dimensions:</source>
        <translation>Abmessungen:</translation>
    </message>
    <message id="1023">
        <source>Project</source>
        <translation>Projekt</translation>
    </message>
    <message id="1024">
        <source>Scale quality</source>
        <translation>Skalierungsqualität</translation>
    </message>
    <message id="1025">
        <source>About...</source>
        <translation>Über...</translation>
    </message>
    <message id="1026">
        <source>Quit</source>
        <translation>Beenden</translation>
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
    <message id="1030">
        <source>Finished</source>
        <translation>Fertig</translation>
    </message>
    <message id="1031">
        <source>No save path</source>
        <translation>Kein Speicherpfad</translation>
    </message>
    <message id="1032">
        <source>Should I overwrite the current file?</source>
        <translation>Soll die vorhandene Datei überschrieben werden?</translation>
    </message>
    <message id="1033">
        <source>_Yes|_No</source>
        <translation>_Ja|_Nein</translation>
    </message>
    <message id="1034">
        <source>Options</source>
        <translation>Optionen</translation>
    </message>
    <message id="1035">
        <source>Select Filename</source>
        <translation>Dateinamen wählen</translation>
    </message>
    <message id="1036">
        <source>Cannot write %s:
%s</source>
        <translation>%s kann nicht geschrieben werden:
%s</translation>
    </message>
    <message id="1037">
        <source>Cannot scale the picture to %d x %d pixels:
%s</source>
        <translation>Das Bild kann nicht auf %d x %d Pixel skaliert werden:
%s</translation>
    </message>
    <message id="1038">
        <source>Cannot load %s:
%s</source>
        <translation>%s kann nicht geladen werden:
%s</translation>
    </message>
    <message id="1039">
        <source>%s is a folder</source>
        <translation>%s ist ein Ordner</translation>
    </message>
</context>
</TS>
