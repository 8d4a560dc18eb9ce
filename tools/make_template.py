import zipfile, struct, sys
P='http://schemas.openxmlformats.org/presentationml/2006/main'
A='http://schemas.openxmlformats.org/drawingml/2006/main'
R='http://schemas.openxmlformats.org/officeDocument/2006/relationships'
RP='http://schemas.openxmlformats.org/package/2006/relationships'
RT='http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
H='<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
ct=H+'''<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/><Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/><Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/><Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/><Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/></Types>'''
rels=H+f'<Relationships xmlns="{RP}"><Relationship Id="rId1" Type="{RT}officeDocument" Target="ppt/presentation.xml"/></Relationships>'
pres=H+f'<p:presentation xmlns:a="{A}" xmlns:r="{R}" xmlns:p="{P}"><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>'
presrels=H+f'<Relationships xmlns="{RP}"><Relationship Id="rId1" Type="{RT}slideMaster" Target="slideMasters/slideMaster1.xml"/><Relationship Id="rId2" Type="{RT}slide" Target="slides/slide1.xml"/><Relationship Id="rId3" Type="{RT}theme" Target="theme/theme1.xml"/></Relationships>'
tree='<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>'
master=H+f'<p:sldMaster xmlns:a="{A}" xmlns:r="{R}" xmlns:p="{P}">{tree}<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>'
masterrels=H+f'<Relationships xmlns="{RP}"><Relationship Id="rId1" Type="{RT}slideLayout" Target="../slideLayouts/slideLayout1.xml"/><Relationship Id="rId2" Type="{RT}theme" Target="../theme/theme1.xml"/></Relationships>'
layout=H+f'<p:sldLayout xmlns:a="{A}" xmlns:r="{R}" xmlns:p="{P}" type="blank">{tree}<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>'
layoutrels=H+f'<Relationships xmlns="{RP}"><Relationship Id="rId1" Type="{RT}slideMaster" Target="../slideMasters/slideMaster1.xml"/></Relationships>'
def clr(n,v): return f'<a:{n}><a:srgbClr val="{v}"/></a:{n}>'
cs=''.join(clr(n,v) for n,v in [('dk1','000000'),('lt1','FFFFFF'),('dk2','44546A'),('lt2','E7E6E6'),('accent1','4472C4'),('accent2','ED7D31'),('accent3','A5A5A5'),('accent4','FFC000'),('accent5','5B9BD5'),('accent6','70AD47'),('hlink','0563C1'),('folHlink','954F72')])
font='<a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/>'
fill='<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
ln='<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>'
theme=H+f'<a:theme xmlns:a="{A}" name="Quorbel"><a:themeElements><a:clrScheme name="Quorbel">{cs}</a:clrScheme><a:fontScheme name="Quorbel"><a:majorFont>{font}</a:majorFont><a:minorFont>{font}</a:minorFont></a:fontScheme><a:fmtScheme name="Quorbel"><a:fillStyleLst>{fill*3}</a:fillStyleLst><a:lnStyleLst>{ln*3}</a:lnStyleLst><a:effectStyleLst>{"<a:effectStyle><a:effectLst/></a:effectStyle>"*3}</a:effectStyleLst><a:bgFillStyleLst>{fill*3}</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>'
M='http://schemas.openxmlformats.org/officeDocument/2006/math'
slide=H+f'<p:sld xmlns:a="{A}" xmlns:r="{R}" xmlns:p="{P}" xmlns:m="{M}" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:a14="http://schemas.microsoft.com/office/drawing/2010/main"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr><mc:AlternateContent><mc:Choice Requires="a14"><p:sp><p:nvSpPr><p:cNvPr id="2" name="公式 1"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="1524000" y="2743200"/><a:ext cx="3048000" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="none" rtlCol="0"><a:spAutoFit/></a:bodyPr><a:lstStyle/><a:p><a14:m><m:oMathPara><m:oMathParaPr><m:jc m:val="centerGroup"/></m:oMathParaPr><m:oMath>__OMATH__</m:oMath></m:oMathPara></a14:m><a:endParaRPr lang="en-US" sz="2800"/></a:p></p:txBody></p:sp></mc:Choice><mc:Fallback><p:sp><p:nvSpPr><p:cNvPr id="2" name="公式 1"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="1524000" y="2743200"/><a:ext cx="3048000" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="none" rtlCol="0"><a:spAutoFit/></a:bodyPr><a:lstStyle/><a:p><a:endParaRPr lang="en-US" sz="2800"/></a:p></p:txBody></p:sp></mc:Fallback></mc:AlternateContent></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>'
sliderels=H+f'<Relationships xmlns="{RP}"><Relationship Id="rId1" Type="{RT}slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>'
members=[('[Content_Types].xml',ct),('_rels/.rels',rels),('ppt/presentation.xml',pres),('ppt/_rels/presentation.xml.rels',presrels),('ppt/slideMasters/slideMaster1.xml',master),('ppt/slideMasters/_rels/slideMaster1.xml.rels',masterrels),('ppt/slideLayouts/slideLayout1.xml',layout),('ppt/slideLayouts/_rels/slideLayout1.xml.rels',layoutrels),('ppt/theme/theme1.xml',theme),('ppt/slides/slide1.xml',slide),('ppt/slides/_rels/slide1.xml.rels',sliderels)]
with zipfile.ZipFile(sys.argv[1],'w') as z:
    for i,(n,d) in enumerate(members):
        zi=zipfile.ZipInfo(n,(2026,1,1,12,0,0))
        zi.compress_type=zipfile.ZIP_STORED if n=='[Content_Types].xml' else zipfile.ZIP_DEFLATED
        z.writestr(zi,d.encode())
# 16x16 32-bit icon
w=16; px=b''.join((b'\xc4\x72\x44\xff' if 3<=x<13 and 3<=y<13 else b'\x00\x00\x00\x00') for y in range(w) for x in range(w))
mask=b'\x00'*(4*w)
bmp=struct.pack('<IiiHHIIiiII',40,w,2*w,1,32,0,len(px)+len(mask),0,0,0,0)+px+mask
ico=struct.pack('<HHH',0,1,1)+struct.pack('<BBBBHHII',w,w,0,0,1,32,len(bmp),22)+bmp
open(sys.argv[2],'wb').write(ico)
