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
        <source>JPEG, WebP, AVIF and JPEG XL settings</source>
        <translation>Einstellungen für JPEG, WebP, AVIF und JPEG XL</translation>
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
    <message id="1040">
        <source>%d pictures (%d other files passed over)</source>
        <translation>%d Bilder (%d andere Dateien übergangen)</translation>
    </message>
    <message id="1041">
        <source>%d pictures (1 other file passed over)</source>
        <translation>%d Bilder (1 andere Datei übergangen)</translation>
    </message>
    <message id="1042">
        <source>Loading %s</source>
        <translation>%s wird geladen</translation>
    </message>
    <message id="1043">
        <source>Writing %s</source>
        <translation>%s wird geschrieben</translation>
    </message>
    <message id="1044">
        <source>Create the folder %s?</source>
        <translation>Den Ordner %s anlegen?</translation>
    </message>
    <message id="1045">
        <source>%d written, %d left as they were</source>
        <translation>%d geschrieben, %d blieben, wie sie waren</translation>
    </message>
    <message id="1046">
        <source>%d cancelled.</source>
        <translation>%d abgebrochen.</translation>
    </message>
    <message id="1047">
        <source>Programmer</source>
        <translation>Programmierer</translation>
    </message>
    <message id="1048">
        <source>Graphic artist</source>
        <translation>Grafiker</translation>
    </message>
    <message id="1049">
        <source>Testers</source>
        <translation>Tester</translation>
    </message>
    <message id="1050">
        <source>Special thanks goes to:</source>
        <translation>Besonderer Dank geht an:</translation>
    </message>
    <message id="1051">
        <source>Picarello uses the libjpeg and libpng:</source>
        <translation>Picarello verwendet libjpeg und libpng:</translation>
    </message>
    <message id="1070">
        <source>%s already exists.</source>
        <translation>%s gibt es schon.</translation>
    </message>
    <message id="1071">
        <source>the folder %s does not exist</source>
        <translation>den Ordner %s gibt es nicht</translation>
    </message>
    <message id="1072">
        <source>%s is not a folder</source>
        <translation>%s ist kein Ordner</translation>
    </message>
    <message id="1073">
        <source>the size comes out as %d x %d pixels</source>
        <translation>die Größe ergibt %d x %d Pixel</translation>
    </message>
    <message id="1074">
        <source>you may not write to %s</source>
        <translation>in %s darf nicht geschrieben werden</translation>
    </message>
    <message id="1075">
        <source>%s is on a read-only disk</source>
        <translation>%s liegt auf einem schreibgeschützten Datenträger</translation>
    </message>
    <message id="1076">
        <source>the disk is full</source>
        <translation>der Datenträger ist voll</translation>
    </message>
    <message id="1077">
        <source>there is not enough memory</source>
        <translation>es ist nicht genug Speicher frei</translation>
    </message>
    <message id="1078">
        <source>the file grows too large</source>
        <translation>die Datei wird zu groß</translation>
    </message>
    <message id="1079">
        <source>the name is too long</source>
        <translation>der Name ist zu lang</translation>
    </message>
    <message id="1080">
        <source>no picture is loaded</source>
        <translation>es ist kein Bild geladen</translation>
    </message>
    <message id="1081">
        <source>%d pictures</source>
        <translation>%d Bilder</translation>
    </message>
    <message id="1082">
        <source>Select Folder</source>
        <translation>Ordner wählen</translation>
    </message>
    <message id="1083">
        <source>%d of the files to write exist already.
Replace them, or skip those pictures?</source>
        <translation>%d der zu schreibenden Dateien gibt es schon.
Sollen sie ersetzt oder diese Bilder übersprungen werden?</translation>
    </message>
    <message id="1084">
        <source>_Replace all|_Skip existing|_Cancel</source>
        <translation>Alle _ersetzen|Vorhandene _überspringen|_Abbrechen</translation>
    </message>
    <message id="1085">
        <source>%d of %d pictures written.</source>
        <translation>%d von %d Bildern geschrieben.</translation>
    </message>
    <message id="1086">
        <source>Not written:</source>
        <translation>Nicht geschrieben:</translation>
    </message>
    <message id="1087">
        <source>skipped: it exists already</source>
        <translation>übersprungen: gibt es schon</translation>
    </message>
    <message id="1088">
        <source>cancelled</source>
        <translation>abgebrochen</translation>
    </message>
    <message id="1089">
        <source>C_ancel</source>
        <translation>Ab_brechen</translation>
    </message>
    <message id="1090">
        <source>%d of %d: %s</source>
        <translation>%d von %d: %s</translation>
    </message>
    <message id="1091">
        <source>For several pictures the destination is a folder; %s is not one.</source>
        <translation>Für mehrere Bilder ist das Ziel ein Ordner; %s ist keiner.</translation>
    </message>
    <message id="1092">
        <source>%s is also made from %s</source>
        <translation>%s entsteht auch aus %s</translation>
    </message>
    <message id="1093">
        <source>Pictures</source>
        <translation>Bilder</translation>
    </message>
    <message id="1141">
        <source>Camera _data:</source>
        <translation>_Kameradaten:</translation>
    </message>
    <message id="1142">
        <source>Keep, without the place</source>
        <translation>Behalten, ohne den Ort</translation>
    </message>
    <message id="1143">
        <source>Keep all</source>
        <translation>Alles behalten</translation>
    </message>
    <message id="1144">
        <source>Remove</source>
        <translation>Entfernen</translation>
    </message>
    <message id="1140">
        <source>_Lossless (WebP, AVIF, JPEG XL)</source>
        <translation>_Verlustfrei (WebP, AVIF, JPEG XL)</translation>
    </message>
    <message id="1094">
        <source>All files</source>
        <translation>Alle Dateien</translation>
    </message>
    <message id="1100">
        <source>%s exists; use -y to replace it</source>
        <translation>%s gibt es schon; mit -y wird es ersetzt</translation>
    </message>
    <message id="1101">
        <source>%s is also the output of %s; not written</source>
        <translation>%s ist auch das Ziel von %s; nicht geschrieben</translation>
    </message>
    <message id="1102">
        <source>empty source name</source>
        <translation>leerer Name der Quelle</translation>
    </message>
    <message id="1103">
        <source>the size comes out as %d x %d pixels (source %d x %d); nothing written</source>
        <translation>die Größe ergibt %d x %d Pixel (Quelle %d x %d); nichts geschrieben</translation>
    </message>
    <message id="1104">
        <source>cannot load: %s</source>
        <translation>kann nicht geladen werden: %s</translation>
    </message>
    <message id="1105">
        <source>not written</source>
        <translation>nicht geschrieben</translation>
    </message>
    <message id="1106">
        <source>interrupted; %zu of %zu not converted</source>
        <translation>unterbrochen; %zu von %zu nicht umgewandelt</translation>
    </message>
    <message id="1107">
        <source>replaces</source>
        <translation>wird ersetzt</translation>
    </message>
    <message id="1108">
        <source>exists, refused</source>
        <translation>vorhanden, abgelehnt</translation>
    </message>
    <message id="1109">
        <source>exists, skipped</source>
        <translation>vorhanden, übersprungen</translation>
    </message>
    <message id="1110">
        <source>%s left</source>
        <translation>noch %s</translation>
    </message>
    <message id="1111">
        <source>cannot write to standard output: %s</source>
        <translation>die Standardausgabe kann nicht geschrieben werden: %s</translation>
    </message>
    <message id="1112">
        <source>cannot read the folder: %s</source>
        <translation>der Ordner kann nicht gelesen werden: %s</translation>
    </message>
    <message id="1113">
        <source>cannot read standard input: %s</source>
        <translation>die Standardeingabe kann nicht gelesen werden: %s</translation>
    </message>
    <message id="1120">
        <source>too large</source>
        <translation>zu groß</translation>
    </message>
    <message id="1121">
        <source>damaged data</source>
        <translation>beschädigte Daten</translation>
    </message>
    <message id="1122">
        <source>out of memory</source>
        <translation>nicht genug Speicher</translation>
    </message>
    <message id="1123">
        <source>not a picture file</source>
        <translation>keine Bilddatei</translation>
    </message>
    <message id="1124">
        <source>not a picture</source>
        <translation>kein Bild</translation>
    </message>
    <message id="1125">
        <source>unknown format</source>
        <translation>unbekanntes Format</translation>
    </message>
    <message id="1126">
        <source>cannot read file</source>
        <translation>Datei nicht lesbar</translation>
    </message>
    <message id="1127">
        <source>no screen</source>
        <translation>kein Bildschirm</translation>
    </message>
    <message id="2000">
        <source>no error</source>
        <translation>kein Fehler</translation>
    </message>
    <message id="2103">
        <source>not enough memory available</source>
        <translation>nicht genug Speicher frei</translation>
    </message>
    <message id="2114">
        <source>bad template</source>
        <translation>ungültige Schablone</translation>
    </message>
    <message id="2115">
        <source>bad number</source>
        <translation>ungültige Zahl</translation>
    </message>
    <message id="2116">
        <source>required argument missing</source>
        <translation>erforderliches Argument fehlt</translation>
    </message>
    <message id="2202">
        <source>object is in use</source>
        <translation>Objekt ist in Gebrauch</translation>
    </message>
    <message id="2204">
        <source>directory not found</source>
        <translation>Verzeichnis nicht gefunden</translation>
    </message>
    <message id="2205">
        <source>object not found</source>
        <translation>Objekt nicht gefunden</translation>
    </message>
    <message id="2207">
        <source>object is too large</source>
        <translation>Objekt ist zu groß</translation>
    </message>
    <message id="2209">
        <source>action not known</source>
        <translation>unbekannte Aktion</translation>
    </message>
    <message id="2210">
        <source>invalid filename</source>
        <translation>ungültiger Dateiname</translation>
    </message>
    <message id="2212">
        <source>object is not of the required type</source>
        <translation>Objekt hat nicht den verlangten Typ</translation>
    </message>
    <message id="2214">
        <source>disk is write-protected</source>
        <translation>Datenträger ist schreibgeschützt</translation>
    </message>
    <message id="2215">
        <source>rename across devices attempted</source>
        <translation>Umbenennen über Geräte hinweg versucht</translation>
    </message>
    <message id="2217">
        <source>too many levels</source>
        <translation>zu viele Ebenen</translation>
    </message>
    <message id="2218">
        <source>device (or volume) is not mounted</source>
        <translation>Gerät (oder Datenträger) ist nicht eingebunden</translation>
    </message>
    <message id="2219">
        <source>seek error</source>
        <translation>Positionierfehler</translation>
    </message>
    <message id="2221">
        <source>disk is full</source>
        <translation>Datenträger ist voll</translation>
    </message>
    <message id="2223">
        <source>file is write protected</source>
        <translation>Datei ist schreibgeschützt</translation>
    </message>
    <message id="2225">
        <source>not a valid DOS disk</source>
        <translation>kein gültiger DOS-Datenträger</translation>
    </message>
    <message id="2901">
        <source>JPEG cannot hold more than 65500 pixels per side</source>
        <translation>JPEG fasst höchstens 65500 Pixel je Seite</translation>
    </message>
    <message id="2902">
        <source>WebP cannot hold more than 16383 pixels per side</source>
        <translation>WebP fasst höchstens 16383 Pixel je Seite</translation>
    </message>
</context>
</TS>
